/*
 * Builds and reads the client's side of native frames with one codec per thread. append hands
 * every frame but a connection's first to the frame writer. For the first frame it assembles the
 * packet plus two trailer bytes in mContent, enciphers all of it after the preamble, and escapes
 * the result into mFrame before copying it to out. packetOf unescapes a server frame into
 * mContent, deciphers all of it and returns it without its trailer. Both use mContent, so a packet
 * returned by packetOf is overwritten by the next packetOf or first-frame append on the same
 * thread.
 */
#include "bench/CClientFrameCodec.h"

#include <algorithm>
#include <cstring>
#include <string>

// Both buffers are allocated once, at their largest size, when a thread first calls local(). Later
// frames then never allocate.
CClientFrameCodec::CClientFrameCodec()
    : mContent(new std::uint8_t[CNativeFrameCodec::kMaxContent]), mFrame(new std::uint8_t[CNativeFrameCodec::kMaxFrame])
{
}

CClientFrameCodec& CClientFrameCodec::local()
{
    static thread_local CClientFrameCodec codec;
    return codec;
}

void CClientFrameCodec::append(std::vector<std::uint8_t>& out, const std::uint8_t* packet, std::size_t size,
                               std::uint16_t trailer, bool firstFrame)
{
    std::size_t length = 0;
    if (!firstFrame)
    {
        const std::uint8_t* frame = mWriter.build(packet, size, trailer, length);
        out.insert(out.end(), frame, frame + length);
        return;
    }
    // Once per connection: the preamble stays plaintext, the cipher covers the rest.
    constexpr std::size_t kPlain = CNativeFrameCodec::kPreambleSize;
    const std::size_t contentSize = size + CNativeFrameCodec::kTrailerSize;
    // A packet shorter than the preamble cannot keep a plaintext preamble. A content larger than
    // kMaxContent would overrun mContent.
    if (size < kPlain || contentSize > CNativeFrameCodec::kMaxContent)
        throw CFrameTooLong("a first frame of " + std::to_string(size) + " bytes");
    std::uint8_t* content = mContent.get();
    std::memcpy(content, packet, size);
    // The trailer is stored low byte first: 0x1234 becomes 34 12.
    content[size] = static_cast<std::uint8_t>(trailer & 0xFF);
    content[size + 1] = static_cast<std::uint8_t>(trailer >> 8);
    // This enciphers in place from kPlain to the end of the content, so it covers the trailer as
    // well.
    mCipher.encrypt(content + kPlain, content + kPlain, contentSize - kPlain);
    length = CNativeFrameCodec::escape(content, contentSize, mFrame.get());
    out.insert(out.end(), mFrame.get(), mFrame.get() + length);
}

const std::uint8_t* CClientFrameCodec::packetOf(const std::uint8_t* escaped, std::size_t size, std::size_t& length)
{
    std::uint8_t* content = mContent.get();
    const std::size_t n = CNativeFrameCodec::unescape(escaped, size, content, CNativeFrameCodec::kMaxContent);
    // The content must hold at least the trailer. With 10 unescaped bytes and a two-byte trailer,
    // length is 8.
    if (n < CNativeFrameCodec::kTrailerSize)
        throw CBrokenFrame("frame from the server shorter than its trailer");
    // The whole content is deciphered, trailer included, before length drops the trailer.
    mCipher.decrypt(content, content, n);
    length = n - CNativeFrameCodec::kTrailerSize;
    return content;
}
