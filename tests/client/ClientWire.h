#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The client's own writing of wire fields, shared by its packet builder and its value makers.
namespace clientwire
{
// A little-endian integer or float, copied as it stands: the test hosts are little-endian like
// the wire.
template <class T>
void put(std::vector<std::uint8_t>& out, T value)
{
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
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
