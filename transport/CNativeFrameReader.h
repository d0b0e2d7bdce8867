#pragma once

#include "transport/CNativeFrameCodec.h"
#include "transport/CPacketCipher.h"
#include "transport/CReceiveArea.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The receive side of one native connection: cuts the bytes of the connection's receive area at
// each frame end (also when a frame, or its frame end, is split across reads), undoes the escaping,
// deciphers and yields one packet per frame.
//
// A client's first frame begins with the plaintext preamble "h" CR LF, which stays in the packet
// (it is the start of the client's Hello); the cipher covers only what follows it. Every frame
// ends in a two-byte trailer, which is dropped.
//
// The content area (kMaxContent bytes) that frames are unescaped and deciphered into is
// allocated once, at construction. The receive area belongs to the connection and must outlive
// the reader; frames are consumed from it as they are cut.
// Owned by its connection; network thread only.
class CNativeFrameReader
{
public:
    explicit CNativeFrameReader(CReceiveArea& area);
    CNativeFrameReader(const CNativeFrameReader&) = delete;
    CNativeFrameReader& operator=(const CNativeFrameReader&) = delete;

    // The next complete frame's packet: sets data and size and returns true. The packet lies in
    // the content area, writable, and stays valid until the next call of nextPacket. Returns
    // false when no complete frame is left; the bytes of an unfinished frame have then moved to
    // the start of the receive area.
    // Throws CBrokenFrame for a broken frame; its bytes count as consumed, and the connection is
    // expected to end.
    bool nextPacket(std::uint8_t*& data, std::size_t& size);

private:
    // Unescapes and deciphers the escaped bytes [begin, end) of the receive area.
    std::size_t decodeFrame(std::size_t begin, std::size_t end);

    CReceiveArea& mArea;
    std::unique_ptr<std::uint8_t[]> mContent;
    std::size_t mFrameStart = 0;  // first byte of the frame being cut
    std::size_t mScan = 0;        // next byte to look at for a frame end
    bool mAfterZero = false;      // the byte before mScan was a zero of this frame
    bool mFirstFrame = true;
    CPacketCipher mCipher;
};
