#include "transport/CNativeFrameCodec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

Bytes escape(const Bytes& content)
{
    Bytes out(CNativeFrameCodec::escapedBound(content.size()));
    out.resize(CNativeFrameCodec::escape(content.data(), content.size(), out.data()));
    return out;
}

Bytes unescape(const Bytes& escaped, std::size_t capacity = CNativeFrameCodec::kMaxContent)
{
    Bytes out(capacity);
    out.resize(CNativeFrameCodec::unescape(escaped.data(), escaped.size(), out.data(), capacity));
    return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EscapeCase
{
    const char* name;
    Bytes content;
    Bytes frame;  // escaped content with the frame end
};

TEST(NativeFrameCodec, EscapesZeroRunsAndBack)
{
    const std::vector<EscapeCase> cases = {
        {"empty", {}, {0, 0}},
        {"no zeros", {0x41, 0x42}, {0x41, 0x42, 0, 0}},
        {"inner run", {0x41, 0, 0, 0x42}, {0x41, 0, 2, 0x42, 0, 0}},
        {"single zero", {0}, {0, 1, 0, 0}},
        {"leading zeros", {0, 0, 0, 7}, {0, 3, 7, 0, 0}},
        {"trailing zero", {0x41, 0}, {0x41, 0, 1, 0, 0}},
        {"31 zeros", zeros(31), {0, 31, 0, 0}},
        {"32 zeros and 43", join(zeros(32), {0x43}), {0, 31, 0, 1, 0x43, 0, 0}},
        {"62 zeros", zeros(62), {0, 31, 0, 31, 0, 0}},
        {"63 zeros", zeros(63), {0, 31, 0, 31, 0, 1, 0, 0}},
    };
    for (const EscapeCase& c : cases)
    {
        EXPECT_EQ(escape(c.content), c.frame) << c.name;
        const Bytes withoutEnd(c.frame.begin(), c.frame.end() - 2);
        EXPECT_EQ(unescape(withoutEnd), c.content) << c.name;
    }
}

TEST(NativeFrameCodec, RandomContentRoundTripsWithinTheBound)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round)
    {
        Bytes content(random() % 300);
        for (std::uint8_t& b : content)
            b = (random() % 3 == 0) ? static_cast<std::uint8_t>(random()) : 0;  // many zero runs
        const Bytes frame = escape(content);
        ASSERT_LE(frame.size(), CNativeFrameCodec::escapedBound(content.size()));
        // The frame end is the first pair of zero bytes.
        for (std::size_t i = 0; i + 3 < frame.size(); ++i)
            ASSERT_FALSE(frame[i] == 0 && frame[i + 1] == 0) << "round " << round << " offset " << i;
        ASSERT_EQ(unescape(Bytes(frame.begin(), frame.end() - 2)), content) << "round " << round;
    }
}

TEST(NativeFrameCodec, WorstCaseOfTheLongestContentFitsAFrame)
{
    Bytes content(CNativeFrameCodec::kMaxContent);
    for (std::size_t i = 0; i < content.size(); i += 2)
        content[i + 1] = 0x55;  // 00 55 00 55 ...
    EXPECT_LE(escape(content).size(), CNativeFrameCodec::kMaxFrame);
}

TEST(NativeFrameCodec, RejectsBrokenEscapes)
{
    EXPECT_THROW(unescape({0x41, 0, 32}), CBrokenFrame);      // count above 31
    EXPECT_THROW(unescape({0x41, 0}), CBrokenFrame);          // zero without its count
    EXPECT_THROW(unescape({0, 31}, 30), CBrokenFrame);        // run beyond the capacity
    EXPECT_THROW(unescape({1, 2, 3}, 2), CBrokenFrame);       // byte beyond the capacity
    EXPECT_EQ(unescape({0, 30}, 30), zeros(30));              // exactly full is fine
}
}  // namespace
