#pragma once

#include "tests/fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

// The check of every target that cuts a stream: what `cut` makes of the input's stream, fed in
// the input's pieces, equals what it makes of it fed whole. cut(stream, size, pieces) gets null
// pieces for the whole stream; describe(outcome) says, as a std::string, what an outcome was.
template <class Cut, class Describe>
void checkPiecesMatchWhole(const std::uint8_t* data, std::size_t size, Cut cut, Describe describe)
{
    CFuzzPieces pieces(data, size);
    const auto split = cut(pieces.stream(), pieces.streamSize(), &pieces);
    const auto whole = cut(pieces.stream(), pieces.streamSize(), nullptr);
    if (!(split == whole))
    {
        std::fprintf(stderr, "split: %s; whole: %s\n", describe(split).c_str(), describe(whole).c_str());
        FUZZ_CHECK(split == whole);
    }
}
