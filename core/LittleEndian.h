#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Little-endian byte order of the wire and of stored values, whatever the host's: unsigned
// integers, and 32- and 64-bit IEEE 754 floats copied bit for bit without conversion.
namespace LittleEndian
{
namespace detail
{
template <std::size_t Size> struct UnsignedOfSize;
template <> struct UnsignedOfSize<2> { using type = uint16_t; };
template <> struct UnsignedOfSize<4> { using type = uint32_t; };
template <> struct UnsignedOfSize<8> { using type = uint64_t; };
}  // namespace detail

// Reads a T from sizeof(T) bytes at `in`.
template <class T>
T load(const uint8_t* in)
{
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    using Bits = typename detail::UnsignedOfSize<sizeof(T)>::type;
    Bits bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        bits = static_cast<Bits>((bits << 8) | in[i]);
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

// Writes `value` into sizeof(T) bytes at `out`.
template <class T>
void store(T value, uint8_t* out)
{
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    using Bits = typename detail::UnsignedOfSize<sizeof(T)>::type;
    Bits bits;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}
}  // namespace LittleEndian
