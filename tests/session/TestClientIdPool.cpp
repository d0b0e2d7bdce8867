#include "session/CClientIdPool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
constexpr Poco::Timestamp::TimeDiff kSecond = 1000000;

// A pool whose clock the test moves by hand.
class ClientIdPoolTest : public ::testing::Test
{
protected:
    void advance(Poco::Timestamp::TimeDiff micros) { mNow += micros; }

    std::vector<std::uint32_t> allocateMany(std::size_t count)
    {
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back(mPool.allocate());
        return ids;
    }

    Poco::Timestamp mNow;
    CClientIdPool mPool{[this] { return mNow; }};
};

bool inRange0(std::uint32_t id) { return id >= 1 && id <= 126; }
bool inRange1(std::uint32_t id) { return id >= 128 && id <= 16382; }
}  // namespace

TEST_F(ClientIdPoolTest, SmallIdsWhileFewClientsArePresent)
{
    const std::vector<std::uint32_t> ids = allocateMany(105);
    for (const std::uint32_t id : ids)
        EXPECT_TRUE(inRange0(id)) << id;
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());

    EXPECT_TRUE(inRange1(mPool.allocate()));
}

TEST_F(ClientIdPoolTest, RangeTwoFollowsWhenRangeOneReachesItsLimit)
{
    const std::vector<std::uint32_t> ids = allocateMany(105 + 16129);
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());
    for (std::size_t i = 105; i < ids.size(); ++i)
        ASSERT_TRUE(inRange1(ids[i])) << ids[i];

    const std::uint32_t next = mPool.allocate();
    EXPECT_GE(next, 16384u);
    EXPECT_LE(next, 2097150u);
}

TEST_F(ClientIdPoolTest, ReleasedIdsStayInQuarantineForFiveToSevenAndAHalfMinutes)
{
    const std::vector<std::uint32_t> ids = allocateMany(105);
    for (const std::uint32_t id : ids)
        mPool.release(id);
    for (const std::uint32_t id : ids)
    {
        EXPECT_FALSE(mPool.isInUse(id));
        EXPECT_TRUE(mPool.isQuarantined(id));
    }

    // Just before 300 s nothing is free again: quarantined ids still count as present.
    advance(300 * kSecond - 1);
    const std::uint32_t whileQuarantined = mPool.allocate();
    EXPECT_TRUE(inRange1(whileQuarantined));
    for (const std::uint32_t id : ids)
        EXPECT_TRUE(mPool.isQuarantined(id)) << id;

    // At 450 s every quarantine has ended, and range 0 is used again.
    advance(150 * kSecond + 1);
    const std::uint32_t afterwards = mPool.allocate();
    EXPECT_TRUE(inRange0(afterwards));
    for (const std::uint32_t id : ids)
        EXPECT_FALSE(mPool.isQuarantined(id)) << id;
    // All 105 range-0 slots are free again apart from the one just taken.
    for (const std::uint32_t id : allocateMany(104))
        EXPECT_TRUE(inRange0(id)) << id;
}

TEST_F(ClientIdPoolTest, ConnectDisconnectBurstMovesNewIdsOutOfRangeZero)
{
    for (int cycle = 0; cycle < 105; ++cycle)
    {
        const std::uint32_t id = mPool.allocate();
        ASSERT_TRUE(inRange0(id)) << "cycle " << cycle;
        mPool.release(id);
    }
    // One client connected at a time, but 105 ids still in quarantine.
    EXPECT_TRUE(inRange1(mPool.allocate()));
}

TEST_F(ClientIdPoolTest, ReleasingAnIdNotInUseChangesNothing)
{
    // Neither a never-allocated id nor a second release may count against a range: once the
    // quarantines end, the counters would drop below what is really present. The never-allocated
    // id lies in range 1, which no draw reaches while range 0 has room.
    mPool.release(5000);
    const std::uint32_t id = mPool.allocate();
    mPool.release(id);
    mPool.release(id);
    EXPECT_FALSE(mPool.isQuarantined(5000));

    advance(450 * kSecond);
    for (const std::uint32_t newId : allocateMany(105))
        EXPECT_TRUE(inRange0(newId)) << newId;
    EXPECT_TRUE(inRange1(mPool.allocate()));
}

TEST(FormatPronounceable, KnownTexts)
{
    const struct
    {
        std::uint32_t number;
        const char* text;
    } cases[] = {
        {0, "000-000-000"},
        {1, "bac"},
        {126, "ceb"},
        {2204, "zuz"},
        {2205, "bac-bab"},
        {16382, "bak-mad"},
        {4862024, "zuz-zuz"},
        {4862025, "bac-bab-bab"},
        {2147483646, "geb-sey-neb"},
        {4294967295u, "lic-kow-zif"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatPronounceable(c.number), c.text) << c.number;
}

TEST(FormatPronounceable, DistinctNumbersGiveDistinctTexts)
{
    std::set<std::string> texts;
    std::size_t count = 0;
    const auto add = [&](std::uint32_t n) {
        texts.insert(formatPronounceable(n));
        ++count;
    };
    for (std::uint32_t n = 0; n < 16384; ++n)
        add(n);
    for (const std::uint32_t base : {4862025u - 3000u, 2147483647u - 3000u, 4294967295u - 3000u})
        for (std::uint32_t n = base; n < base + 3000; ++n)
            add(n);
    add(4294967295u);
    EXPECT_EQ(texts.size(), count);

    EXPECT_EQ(formatPronounceable(126).size(), 3u);
    EXPECT_EQ(formatPronounceable(2204).size(), 3u);
    EXPECT_EQ(formatPronounceable(16382).size(), 7u);
}
