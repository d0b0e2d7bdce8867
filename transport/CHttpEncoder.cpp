/*
 * Turns frames into the chunks of a tunnel's one open HTTP reply. The first write puts the fixed
 * reply head into the buffer. Each write then appends, for every piece of at most kMaxChunk bytes,
 * a hexadecimal size line, the bytes and CR LF.
 */
#include "transport/CHttpEncoder.h"

#include <algorithm>
#include <cstdio>

namespace
{
// The header lines stand in the order of their names, compared without regard to case.
constexpr char kReplyHead[] = "HTTP/1.1 200 OK\r\n"
                              "Connection: Keep-Alive\r\n"
                              "Content-Type: application/x-octettstream\r\n"
                              "Transfer-Encoding: chunked\r\n"
                              "\r\n";

constexpr std::uint8_t kLineEnd[] = {'\r', '\n'};
}  // namespace

std::size_t CHttpEncoder::mCHttpBuffer::write(const std::uint8_t* bytes, std::size_t length)
{
    mBytes.append(bytes, bytes + length);
    return length;
}

void CHttpEncoder::write(const std::uint8_t* frame, std::size_t length)
{
    if (!mHeaderWritten)
    {
        // sizeof counts the literal's terminating zero, which is not sent.
        mBuffer.write(reinterpret_cast<const std::uint8_t*>(kReplyHead), sizeof kReplyHead - 1);
        mHeaderWritten = true;
    }
    for (std::size_t at = 0; at < length;)
    {
        // A 10000-byte frame becomes chunks of 4096, 4096 and 1808 bytes, with size lines "1000",
        // "1000" and "710".
        const std::size_t n = std::min(kMaxChunk, length - at);
        char sizeLine[16];
        const int lineLength = std::snprintf(sizeLine, sizeof sizeLine, "%X\r\n", static_cast<unsigned>(n));
        mBuffer.write(reinterpret_cast<const std::uint8_t*>(sizeLine), static_cast<std::size_t>(lineLength));
        mBuffer.write(frame + at, n);
        mBuffer.write(kLineEnd, sizeof kLineEnd);
        at += n;
    }
}
