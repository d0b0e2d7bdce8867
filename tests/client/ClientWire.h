#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// The client's own writing of wire fields, shared by its packet builder and its value makers.
namespace clientwire
{
// A little-endian integer or float (floats as their IEEE bits), whatever the host's byte order.
template <class T>
void put(std::vector<std::uint8_t>& out, T value)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "a wire field");
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                    std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                       std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// A varU32: 7-bit groups, most significant first, bit 7 set while more follow.
inline void putVarU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 28; shift > 0; shift -= 7)
        if (v >> shift)
            out.push_back(static_cast<std::uint8_t>(((v >> shift) & 0x7F) | 0x80));
    out.push_back(static_cast<std::uint8_t>(v & 0x7F));
}

// The bytes as lower-case hex digits, for failure messages.
inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[4];
    for (std::uint8_t b : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}
}  // namespace clientwire
