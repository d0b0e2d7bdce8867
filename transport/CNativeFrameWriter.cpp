/*
 * Builds a native frame in the writer's own buffers. The packet is copied with its trailer behind
 * it, low byte first. The copy is then enciphered in place and escaped into the frame buffer.
 */
#include "transport/CNativeFrameWriter.h"

#include <cstring>
#include <string>

// With kMaxContent 10240, escapedBound gives (30720 + 5) / 2 = 15362 bytes, which fits kMaxFrame.
static_assert(CNativeFrameCodec::escapedBound(CNativeFrameCodec::kMaxContent) <= CNativeFrameCodec::kMaxFrame,
              "every frame a receiver can hold must fit the send buffer");

CNativeFrameWriter::CNativeFrameWriter()
    : mContent(new std::uint8_t[CNativeFrameCodec::kMaxContent]),
      mFrame(new std::uint8_t[CNativeFrameCodec::kMaxFrame])
{
}

const std::uint8_t* CNativeFrameWriter::build(const std::uint8_t* packet, std::size_t n, std::uint16_t trailer,
                                              std::size_t& frameLength)
{
    if (n > kMaxPacket)
        throw CFrameTooLong("packet of " + std::to_string(n) + " bytes does not fit a frame");
    std::uint8_t* content = mContent.get();
    // An empty packet still makes a frame, whose content is just the two trailer bytes.
    if (n != 0)
        std::memcpy(content, packet, n);
    // A trailer of 0x1234 is stored as 34 12.
    content[n] = static_cast<std::uint8_t>(trailer & 0xFF);
    content[n + 1] = static_cast<std::uint8_t>(trailer >> 8);
    const std::size_t length = n + CNativeFrameCodec::kTrailerSize;
    mCipher.encrypt(content, content, length);
    frameLength = CNativeFrameCodec::escape(content, length, mFrame.get());
    return mFrame.get();
}
