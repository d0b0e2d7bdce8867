#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The packed bit vector of a multi-value Bool: bit i lives in byte i / 8 at bit position i % 8
// (least significant first), so a single-value Bool's byte 0 or 1 is a vector of one bit.
namespace BitVector
{
inline std::size_t bytesFor(int32_t bitCount)
{
    return bitCount > 0 ? (static_cast<std::size_t>(bitCount) + 7) / 8 : 0;
}

// The bits of a vector that claims `bitCount` bits: no more than its bytes hold.
inline int32_t heldBits(int32_t bitCount, const std::vector<uint8_t>& bytes)
{
    const auto available = static_cast<int64_t>(bytes.size()) * 8;
    return static_cast<int32_t>(std::min<int64_t>(bitCount, available));
}

inline bool bit(const std::vector<uint8_t>& bytes, std::size_t index)
{
    return (bytes[index / 8] >> (index % 8)) & 1U;
}

// Zeroes the bits beyond `bitCount` in the last used byte. Whole-byte logic also sets those
// spare bits, and they must read as FALSE once the vector grows over them.
inline void clearSpareBits(std::vector<uint8_t>& bytes, int32_t bitCount)
{
    const std::size_t used = bytesFor(bitCount);
    const unsigned spare = static_cast<unsigned>(bitCount) % 8;
    if (spare != 0 && used <= bytes.size())
        bytes[used - 1] &= static_cast<uint8_t>((1U << spare) - 1);
}

// Appends `addCount` bits of `add` behind the `count` bits of `bytes`, keeping exactly
// (count + 7) / 8 bytes; `count` becomes the new bit count.
inline void append(std::vector<uint8_t>& bytes, int32_t& count, const std::vector<uint8_t>& add,
                   int32_t addCount)
{
    if (addCount <= 0 || addCount > INT32_MAX - count)
        return;
    bytes.resize(bytesFor(count), 0);
    clearSpareBits(bytes, count);
    const std::size_t base = static_cast<std::size_t>(count);
    bytes.resize(bytesFor(count + addCount), 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(addCount); ++i)
    {
        if (bit(add, i))
            bytes[(base + i) / 8] |= static_cast<uint8_t>(1U << ((base + i) % 8));
    }
    count += addCount;
}
}  // namespace BitVector
