#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Cuts a byte stream of native frames at each frame end, the two zero bytes 00 00. An escaped
// frame never holds two zero bytes in a row (the count byte after a zero is never 0), so the
// first 00 00 after a frame's start ends it and the stream needs no other state than where the
// unfinished frame begins. Stateless; any thread.
class CFrameCutter
{
public:
    // Calls onFrame(escaped, length) for every complete frame at the start of data, without its
    // frame end, and returns the bytes those frames took with their ends: the caller keeps the
    // rest and offers it again, followed by what arrives next. onFrame may throw; the cut stops.
    template <class OnFrame>
    static std::size_t cut(const std::uint8_t* data, std::size_t size, OnFrame&& onFrame)
    {
        std::size_t begin = 0;
        std::size_t scan = 0;
        // memchr over all but the last byte: a zero there may be the first half of an end.
        while (scan + 1 < size)
        {
            const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data + scan, 0, size - scan - 1));
            if (zero == nullptr)
                break;
            const auto at = static_cast<std::size_t>(zero - data);
            if (data[at + 1] != 0)
            {
                scan = at + 2;  // a zero and its count byte
                continue;
            }
            onFrame(data + begin, at - begin);
            begin = scan = at + 2;
        }
        return begin;
    }
};
