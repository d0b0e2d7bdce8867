#include "transport/Text64.h"

#include "tests/client/CTestHttp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

CByteVector vectorOf(const std::string& text)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return CByteVector(p, p + text.size());
}

Bytes decoded(const std::string& text)
{
    CByteVector v = vectorOf(text);
    decodeText64(v);
    return Bytes(v.data(), v.data() + v.size());
}

std::string encoded(const Bytes& bytes)
{
    std::string text;
    encodeText64(bytes.data(), bytes.size(), text);
    return text;
}

struct Example
{
    Bytes bytes;
    std::string text;
};

TEST(Text64, EncodesAndDecodesTheKnownForms)
{
    const std::vector<Example> examples = {
        {{'a', 'b', 'c'}, "Gi1x0"},
        {{0x00}, "_1"},
        {{0x40}, "_a1"},
        {{0x01, 0x00}, "a2"},
        {{0xFF}, "*c1"},
        {{0xFF, 0xFF}, "**o2"},
        {{0xFF, 0xFF, 0xFF}, "****0"},
        {{0, 0, 0, 0}, "_____1"},
        {{}, ""},
    };
    for (const Example& e : examples)
    {
        EXPECT_EQ(encoded(e.bytes), e.text);
        EXPECT_EQ(decoded(e.text), e.bytes) << e.text;
        // The client library's independent encoder agrees.
        EXPECT_EQ(CTestHttp::text64(e.bytes), e.text);
    }
}

TEST(Text64, EncodingAppendsAndEveryLengthRoundTrips)
{
    std::string text = "_=";
    encodeText64(reinterpret_cast<const std::uint8_t*>("abc"), 3, text);
    EXPECT_EQ(text, "_=Gi1x0");

    std::mt19937 random(7);
    for (std::size_t n = 1; n <= 40; ++n)
    {
        Bytes bytes(n);
        for (std::uint8_t& b : bytes)
            b = static_cast<std::uint8_t>(random());
        EXPECT_EQ(decoded(encoded(bytes)), bytes) << n;
        EXPECT_EQ(encoded(bytes), CTestHttp::text64(bytes)) << n;
    }
}

TEST(Text64, LenientWhereEveryMeaningIsClear)
{
    EXPECT_EQ(decoded("0"), Bytes{});
    // Characters outside the alphabet count as "_".
    EXPECT_EQ(decoded("G!1x0"), decoded("G_1x0"));
    // A final group with more symbols than its bytes need, and the digit 3.
    EXPECT_EQ(decoded("a_2"), (Bytes{1, 0}));
    EXPECT_EQ(decoded("abc3"), (Bytes{0x81, 0x30, 0x00}));
    // The digit may name more bytes than the text has characters.
    EXPECT_EQ(decoded("a3"), (Bytes{1, 0, 0}));
    EXPECT_EQ(decoded("Gi1xa3"), (Bytes{'a', 'b', 'c', 1, 0, 0}));
    // Final symbols that the digit 0 does not ask for are dropped.
    EXPECT_EQ(decoded("Gi1xab0"), (Bytes{'a', 'b', 'c'}));
}

TEST(Text64, RejectsTextsWithoutAValidLength)
{
    // A digit above 3, or a digit naming final bytes that no symbol gives: the latter would
    // otherwise hand on leftovers of the text itself.
    for (const char* text : {"Gi1x4", "Gi1xx", "x", "1", "Gi1x1", "Gi1x2", "____3"})
        EXPECT_THROW(decoded(text), CText64Error) << text;
}
}  // namespace
