#include "transport/Text64.h"

#include <array>

namespace
{
constexpr char kAlphabet[] = "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*";

// Symbol values by character code; bytes outside the alphabet are 0, like "_".
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (std::uint8_t value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(kAlphabet[value])] = value;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

static_assert(kDecode['_'] == 0 && kDecode['a'] == 1 && kDecode['A'] == 27 && kDecode['0'] == 53 && kDecode['*'] == 63,
              "alphabet order");
}  // namespace

void encodeText64(const std::uint8_t* bytes, std::size_t length, std::string& text)
{
    if (length == 0)
        return;
    text.reserve(text.size() + length * 4 / 3 + 6);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const std::uint32_t v = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16);
        for (int shift = 0; shift < 24; shift += 6)
            text += kAlphabet[(v >> shift) & 63];
    }
    const std::size_t rest = length - i;
    if (rest != 0)
    {
        const std::uint32_t v = bytes[i] | (rest == 2 ? bytes[i + 1] << 8 : 0);
        int symbols = 1;  // the first symbol always stays
        while (symbols < 4 && (v >> (6 * symbols)) != 0)
            ++symbols;
        for (int s = 0; s < symbols; ++s)
            text += kAlphabet[(v >> (6 * s)) & 63];
    }
    text += static_cast<char>('0' + rest);
}

void decodeText64(CByteVector& text)
{
    const std::size_t m = text.size();
    if (m == 0)
        return;
    std::uint8_t* data = text.data();
    const std::size_t symbols = m - 1;  // behind them, the length digit
    std::size_t in = 0;
    std::size_t out = 0;
    for (; in + 4 <= symbols; in += 4)
    {
        const std::uint32_t v = kDecode[data[in]] | (kDecode[data[in + 1]] << 6) | (kDecode[data[in + 2]] << 12)
                                | (kDecode[data[in + 3]] << 18);
        data[out++] = static_cast<std::uint8_t>(v);
        data[out++] = static_cast<std::uint8_t>(v >> 8);
        data[out++] = static_cast<std::uint8_t>(v >> 16);
    }
    const unsigned digit = static_cast<unsigned>(data[m - 1]) - '0';
    if (digit > 3)
        throw CText64Error("text-64 length digit out of range");
    const std::size_t left = symbols - in;
    // A digit that names final bytes with no symbol to take them from would hand on whatever
    // the buffer held there: no encoder writes that, so it is no packet.
    if (left == 0 && digit != 0)
        throw CText64Error("text-64 length digit without its final group");
    std::uint32_t v = 0;
    if (left != 0)
    {
        v = kDecode[data[in]];
        if (left >= 2)
            v |= kDecode[data[in + 1]] << 6;
        if (left == 3)
            v |= kDecode[data[in + 2]] << 12;
    }
    // Sized before the final bytes are written: "a3" names three bytes in a text of two.
    text.resize(out + digit);
    data = text.data();
    for (unsigned b = 0; b < digit; ++b)
        data[out + b] = static_cast<std::uint8_t>(v >> (8 * b));
}
