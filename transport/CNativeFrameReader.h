#pragma once

#include "transport/CNativeFrameCodec.h"
#include "transport/CPacketCipher.h"
#include "transport/CReceiveArea.h"

#include <cstddef>
#include <cstdint>

// The receive side of one native connection: cuts the bytes of the connection's receive area at
// each frame end (also when a frame, or its frame end, is split across reads), undoes the escaping,
// deciphers and yields one packet per frame.
//
// A client's first frame begins with the plaintext preamble "h" CR LF, which stays in the packet
// (it is the start of the client's Hello); the cipher covers only what follows it. Every frame
// ends in a two-byte trailer, which is dropped.
//
// Frames are unescaped and deciphered into a content area of kMaxContent bytes, with a cipher,
// that all readers of a thread share: a packet is handed out and handled before the thread cuts
// the next, and every frame starts from a fresh cipher state, so a reader between two reads
// holds nothing but its scan position. The receive area belongs to the
// connection and must outlive the reader; frames are consumed from it as they are cut.
// Owned by its connection; network thread only.
class CNativeFrameReader
{
public:
    explicit CNativeFrameReader(CReceiveArea& area);
    CNativeFrameReader(const CNativeFrameReader&) = delete;
    CNativeFrameReader& operator=(const CNativeFrameReader&) = delete;

    // The next complete frame's packet: sets data and size and returns true. The packet lies in
    // the thread's content area, writable, and stays valid until the thread's next call of
    // nextPacket, on this reader or another. Returns
    // false when no complete frame is left; the bytes of an unfinished frame have then moved to
    // the start of the receive area.
    // Throws CBrokenFrame for a broken frame; its bytes count as consumed, and the connection is
    // expected to end.
    bool nextPacket(std::uint8_t*& data, std::size_t& size);

private:
    // Unescapes and deciphers the escaped bytes [begin, end) of the receive area into content.
    std::size_t decodeFrame(std::size_t begin, std::size_t end, std::uint8_t* content);

    CReceiveArea& mArea;
    std::size_t mFrameStart = 0;  // first byte of the frame being cut
    std::size_t mScan = 0;        // next byte to look at for a frame end
    bool mAfterZero = false;      // the byte before mScan was a zero of this frame
    bool mFirstFrame = true;
};
