#pragma once

#include "session/INetworkConnection.h"
#include "transport/CNativeFrameCodec.h"
#include "transport/CPacketCipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

// A packet too long for any receiver: with its trailer it would pass kMaxContent bytes.
class CFrameTooLong : public std::length_error
{
public:
    using std::length_error::length_error;
};

// The send side of the native frames: the packet's bytes followed by one trailer, enciphered
// from a fresh cipher state, escaped, and closed by the frame end. The server never sends the
// "h" CR LF preamble; its first frame is enciphered whole, like every other.
//
// Its two buffers (the enciphered content and the escaped frame) are allocated once.
// Owned by its connection; network thread only.
class CNativeFrameWriter
{
public:
    // The longest packet that fits a frame: its trailer takes the rest of kMaxContent.
    static constexpr std::size_t kMaxPacket = CNativeFrameCodec::kMaxContent - CNativeFrameCodec::kTrailerSize;
    // The session sizes its packets by the connection's stated limit; the two must be one.
    static_assert(kMaxPacket == static_cast<std::size_t>(INetworkConnection::kMaxPacket),
                  "the session's packet limit is the frame's");

    CNativeFrameWriter();
    CNativeFrameWriter(const CNativeFrameWriter&) = delete;
    CNativeFrameWriter& operator=(const CNativeFrameWriter&) = delete;

    // Builds the frame of one packet with the given trailer (written little-endian) and returns
    // it; frameLength receives its length. The frame stays valid until the next call. The packet
    // bytes are only read. Throws CFrameTooLong when the packet exceeds kMaxPacket bytes.
    const std::uint8_t* build(const std::uint8_t* packet, std::size_t n, std::uint16_t trailer,
                              std::size_t& frameLength);

private:
    std::unique_ptr<std::uint8_t[]> mContent;
    std::unique_ptr<std::uint8_t[]> mFrame;
    CPacketCipher mCipher;
};
