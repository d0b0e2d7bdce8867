#pragma once

#include <cstddef>
#include <cstdint>

// Splits a fuzz input into the pieces that successive reads would deliver. The input's first
// four bytes seed the piece sizes (little-endian); the rest is the byte stream. The same input
// always gives the same pieces, so a finding replays exactly. Inputs shorter than four bytes
// are an empty stream.
class CFuzzPieces
{
public:
    static constexpr std::size_t kSeedSize = 4;

    CFuzzPieces(const std::uint8_t* data, std::size_t size);

    const std::uint8_t* stream() const { return mStream; }
    std::size_t streamSize() const { return mStreamSize; }

    // The size of the next piece, from 1 to `most` (at least 1): mostly short, sometimes long,
    // so that frame ends, line ends and size lines fall on every kind of boundary.
    std::size_t next(std::size_t most);

private:
    std::uint32_t draw();

    const std::uint8_t* mStream = nullptr;
    std::size_t mStreamSize = 0;
    std::uint32_t mState = 0;
};
