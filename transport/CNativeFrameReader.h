#pragma once

#include "transport/CNativeFrameCodec.h"
#include "transport/CPacketCipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The receive side of one native connection: collects the received bytes, cuts them at each
// frame end (also when a frame, or its frame end, is split across reads), undoes the escaping,
// deciphers and yields one packet per frame.
//
// A client's first frame begins with the plaintext preamble "h" CR LF, which stays in the packet
// (it is the start of the client's Hello); the cipher covers only what follows it. Every frame
// ends in a two-byte trailer, which is dropped.
//
// Both areas are allocated once, at construction: the receive area (kMaxFrame bytes) and the
// content area (kMaxContent bytes) that frames are unescaped and deciphered into.
// Owned by its connection; network thread only.
class CNativeFrameReader
{
public:
    CNativeFrameReader();
    CNativeFrameReader(const CNativeFrameReader&) = delete;
    CNativeFrameReader& operator=(const CNativeFrameReader&) = delete;

    // Where the next received bytes go, and how many fit; 0 when the area is full of a frame
    // that has not ended.
    std::uint8_t* receiveSpace() { return mReceive.get() + mPending; }
    std::size_t receiveRoom() const { return CNativeFrameCodec::kMaxFrame - mPending; }
    // Counts n bytes written at receiveSpace() as received (n <= receiveRoom()).
    void commitReceived(std::size_t n) { mPending += n; }

    // Received bytes not yet taken as frames, from the start of the receive area.
    const std::uint8_t* pendingBytes() const { return mReceive.get(); }
    std::size_t pending() const { return mPending; }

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

    std::unique_ptr<std::uint8_t[]> mReceive;
    std::unique_ptr<std::uint8_t[]> mContent;
    std::size_t mPending = 0;     // bytes in the receive area
    std::size_t mFrameStart = 0;  // first byte of the frame being cut
    std::size_t mScan = 0;        // next byte to look at for a frame end
    bool mAfterZero = false;      // the byte before mScan was a zero of this frame
    bool mFirstFrame = true;
    CPacketCipher mCipher;
};
