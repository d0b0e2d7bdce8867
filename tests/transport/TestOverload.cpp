#include "core/ProtocolEnums.h"
#include "transport/CHeapTrimmer.h"
#include "transport/COverloadWatch.h"
#include "transport/CPositionCoalescer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// Packets written as words: "p7" is a whole position whose first byte after the type is 7,
// "s7" a position one byte short, "c7" a chat.
std::vector<std::uint8_t> packetOf(const std::string& word)
{
    const auto tag = static_cast<std::uint8_t>(std::stoi(word.substr(1)));
    if (word[0] == 'c')
        return {static_cast<std::uint8_t>(tPacketType::ChatMsgU), tag};
    std::vector<std::uint8_t> p(word[0] == 's' ? 24 : 25, 0);
    p[0] = static_cast<std::uint8_t>(tPacketType::AvPosU);
    p[1] = tag;
    return p;
}

std::string wordOf(const std::uint8_t* data, std::size_t size)
{
    const char kind = data[0] == static_cast<std::uint8_t>(tPacketType::ChatMsgU) ? 'c' : size == 24 ? 's' : 'p';
    return kind + std::to_string(data[1]);
}

struct CRun
{
    std::string delivered;
    std::uint64_t replaced = 0;
    bool alive = true;
};

// Hands one read on through the thread's coalescer; the connection ends at delivery `goneAt`.
CRun handOn(const std::string& read, int goneAt = 0)
{
    CPositionCoalescer& coalescer = CPositionCoalescer::forThisThread();
    std::istringstream words(read);
    std::string word;
    while (words >> word)
    {
        const std::vector<std::uint8_t> packet = packetOf(word);
        coalescer.add(packet.data(), packet.size());
    }
    CRun run;
    int deliveries = 0;
    run.alive = coalescer.handOn(
        [&](std::uint8_t* data, std::size_t size) {
            run.delivered += (run.delivered.empty() ? "" : " ") + wordOf(data, size);
            return ++deliveries != goneAt;
        },
        run.replaced);
    EXPECT_TRUE(coalescer.empty());
    return run;
}
}  // namespace

TEST(PositionCoalescer, OnlyPositionsThatALaterOneReplacesAreDropped)
{
    struct CCase
    {
        const char* read;
        const char* delivered;
        std::uint64_t replaced;
    };
    const CCase cases[] = {
        {"p1 p2 p3", "p3", 2},
        // Everything else stays, in order; the newest position stays where it was.
        {"p1 c2 p3 p4 c5 p6", "c2 c5 p6", 3},
        {"p1 c2 p3 c4", "c2 p3 c4", 1},
        {"c1 c2 c3", "c1 c2 c3", 0},
        {"p1", "p1", 0},
        // A packet too short to be a position is the handler's error to find: it replaces
        // nothing and is never dropped.
        {"p1 s2", "p1 s2", 0},
        {"s1 p2", "s1 p2", 0},
        {"", "", 0},
    };
    for (const CCase& c : cases)
    {
        const CRun run = handOn(c.read);
        EXPECT_EQ(run.delivered, c.delivered) << c.read;
        EXPECT_EQ(run.replaced, c.replaced) << c.read;
        EXPECT_TRUE(run.alive);
    }
}

TEST(PositionCoalescer, AConnectionEndedByAHandedOnPacketEndsTheRead)
{
    const CRun gone = handOn("p1 c2 p3 c4 p5", 2);
    EXPECT_EQ(gone.delivered, "c2 c4");
    EXPECT_FALSE(gone.alive);
    // Nothing of it is left for the next read.
    const CRun next = handOn("c9");
    EXPECT_EQ(next.delivered, "c9");
}

TEST(OverloadWatch, BehindAfterBusyForTheLimitWithOneLoggedEpisode)
{
    using Clock = COverloadWatch::Clock;
    COverloadWatch watch;
    watch.setBusyLimit(100ms);
    const Clock::time_point t0 = Clock::now();

    // Pauses keep it from being behind however long the thread runs.
    for (auto t = 0ms; t < 1000ms; t += 50ms)
    {
        watch.onWait(false, t0 + t);
        EXPECT_FALSE(watch.behind(t0 + t + 40ms));
        EXPECT_EQ(watch.endPass(t0 + t + 40ms), "");
    }
    // One long pass after a pause is a stall, not falling behind: the thread has not looked again.
    watch.onWait(false, t0 + 1000ms);
    EXPECT_FALSE(watch.behind(t0 + 1300ms));
    EXPECT_EQ(watch.endPass(t0 + 1300ms), "");
    // Busy at every look from 1000 ms on: behind once the limit has passed.
    watch.onWait(false, t0 + 1000ms);
    watch.onWait(true, t0 + 1050ms);
    EXPECT_FALSE(watch.behind(t0 + 1099ms));
    EXPECT_TRUE(watch.behind(t0 + 1100ms));
    watch.countReplaced(5);
    EXPECT_EQ(watch.endPass(t0 + 1120ms), "Zandrel Server: The network thread is behind: busy without a pause for "
                                          "120 ms. Avatar positions replaced by newer ones are no longer relayed.");
    // A pause now and then does not end the episode while the thread keeps falling behind.
    watch.onWait(false, t0 + 1500ms);
    EXPECT_EQ(watch.endPass(t0 + 1550ms), "");
    watch.onWait(true, t0 + 1600ms);
    EXPECT_EQ(watch.endPass(t0 + 1700ms), "");  // behind again: 200 ms without a pause
    watch.countReplaced(7);
    // Caught up: a second without being behind ends it, with what it dropped.
    watch.onWait(false, t0 + 2699ms);
    EXPECT_EQ(watch.endPass(t0 + 2699ms), "");
    EXPECT_TRUE(watch.inEpisode());
    watch.onWait(false, t0 + 2700ms);
    EXPECT_EQ(watch.endPass(t0 + 2700ms), "Zandrel Server: The network thread caught up after 0.6 s; 12 avatar "
                                          "positions replaced by newer ones were not relayed.");
    EXPECT_FALSE(watch.inEpisode());
    EXPECT_EQ(watch.replacedSoFar(), 12u);
}

TEST(OverloadWatch, ALimitOfZeroIsNeverBehind)
{
    using Clock = COverloadWatch::Clock;
    COverloadWatch watch;
    watch.setBusyLimit(0ms);
    const Clock::time_point t0 = Clock::now();
    watch.onWait(true, t0);
    EXPECT_FALSE(watch.behind(t0 + 1h));
    EXPECT_EQ(watch.endPass(t0 + 1h), "");
}

namespace
{
class CScriptedHeap : public CHeapTrimmer
{
public:
    std::size_t mResident = 0;
    std::size_t mAfterTrim = 0;
    int mTrims = 0;
    mutable int mLooks = 0;

protected:
    std::size_t residentBytes() const override
    {
        ++mLooks;
        return mResident;
    }
    void trim() override
    {
        ++mTrims;
        mResident = mAfterTrim;
    }
};
}  // namespace

TEST(HeapTrimmer, GivesBackOnceGrowthHasSettledAtMostOnceASecond)
{
    using Clock = CHeapTrimmer::Clock;
    constexpr std::size_t MiB = std::size_t(1) << 20;
    CScriptedHeap heap;
    const Clock::time_point t0 = Clock::now();
    struct CStep
    {
        int second;
        std::size_t residentMiB;
        bool trims;
        std::size_t afterTrimMiB;
    };
    const CStep steps[] = {
        {0, 20, false, 0},    // the first look only learns where it stands
        {1, 60, false, 0},    // a storm: still growing
        {2, 90, false, 0},
        {3, 90, true, 25},    // settled, 70 MiB above the start
        {4, 30, false, 0},    // live memory of clients that stay: 5 MiB more
        {5, 32, false, 0},    // growing
        {6, 32, false, 0},    // settled, but only 7 MiB above the last hand-back
        {7, 24, false, 0},    // clients gone: a new low
        {8, 33, false, 0},
        {9, 33, true, 24},    // 9 MiB above the low
        {10, 0, false, 0},    // unreadable: nothing
    };
    for (const CStep& step : steps)
    {
        heap.mResident = step.residentMiB * MiB;
        heap.mAfterTrim = step.afterTrimMiB * MiB;
        EXPECT_EQ(heap.atPause(t0 + std::chrono::seconds(step.second)), step.trims) << "second " << step.second;
        // Pauses within the same second do not even look.
        const int looks = heap.mLooks;
        EXPECT_FALSE(heap.atPause(t0 + std::chrono::seconds(step.second) + std::chrono::milliseconds(500)));
        EXPECT_EQ(heap.mLooks, looks);
    }
    EXPECT_EQ(heap.mTrims, 2);
}
