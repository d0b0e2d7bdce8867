#include "tests/fuzz/CFuzzPieces.h"

#include <algorithm>

CFuzzPieces::CFuzzPieces(const std::uint8_t* data, std::size_t size)
{
    if (size < kSeedSize)
        return;
    mState = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
             static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    mStream = data + kSeedSize;
    mStreamSize = size - kSeedSize;
}

std::uint32_t CFuzzPieces::draw()
{
    // A linear congruential step; only the high bits are used, the low ones cycle too fast.
    mState = mState * 1664525u + 1013904223u;
    return mState >> 8;
}

std::size_t CFuzzPieces::next(std::size_t most)
{
    const std::uint32_t r = draw();
    std::size_t size = 0;
    switch (r % 4)
    {
    case 0: size = 1 + (r >> 2) % 3; break;      // a byte or three
    case 1: size = 1 + (r >> 2) % 64; break;     // a short read
    case 2: size = 1 + (r >> 2) % 2048; break;   // a frame or so
    default: size = most; break;                 // everything that fits
    }
    return std::max<std::size_t>(1, std::min(size, most));
}
