/*
 * Implements the zero-run escaping. Escaping streams the content through a one-byte run counter:
 * it writes 00 when a run starts and the count when the run ends or reaches 31. Unescaping expands
 * each 00 count pair with memset, and it checks every count and the output's room before writing.
 */
#include "transport/CNativeFrameCodec.h"

#include <cstring>

std::size_t CNativeFrameCodec::escape(const std::uint8_t* content, std::size_t n, std::uint8_t* out)
{
    return escapeAfterZeros(0, content, n, out);
}

std::size_t CNativeFrameCodec::escapeAfterZeros(std::size_t leadingZeros, const std::uint8_t* content, std::size_t n,
                                                std::uint8_t* out)
{
    std::uint8_t* p = out;
    // The leading run as the loop below would write it: full runs at once, the rest still open.
    for (; leadingZeros >= kMaxRun; leadingZeros -= kMaxRun)
    {
        *p++ = 0;
        *p++ = kMaxRun;
    }
    auto zeros = static_cast<std::uint8_t>(leadingZeros);  // length of the zero run being collected
    if (zeros != 0)
        *p++ = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::uint8_t b = content[i];
        if (b != 0)
        {
            if (zeros != 0)
            {
                *p++ = zeros;
                zeros = 0;
            }
            *p++ = b;
        }
        else if (zeros == 0)
        {
            *p++ = 0;
            zeros = 1;
        }
        else if (++zeros == kMaxRun)
        {
            *p++ = zeros;
            zeros = 0;
        }
    }
    if (zeros != 0)
        *p++ = zeros;
    *p++ = 0;
    *p++ = 0;
    return static_cast<std::size_t>(p - out);
}

std::size_t CNativeFrameCodec::unescape(const std::uint8_t* escaped, std::size_t n, std::uint8_t* out,
                                        std::size_t capacity)
{
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        std::size_t run = 1;
        std::uint8_t value = escaped[i];
        if (value == 0)
        {
            if (++i == n)
                throw CBrokenFrame("zero byte without its run length");
            run = escaped[i];
            if (run > kMaxRun)
                throw CBrokenFrame("zero run length above 31");
        }
        // length never exceeds capacity, so the subtraction cannot wrap.
        if (run > capacity - length)
            throw CBrokenFrame("frame content too long");
        if (value == 0)
            std::memset(out + length, 0, run);
        else
            out[length] = value;
        length += run;
    }
    return length;
}
