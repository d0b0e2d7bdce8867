#include "core/ProtocolEnums.h"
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
// "s7" a position one byte short, "l7" one with more bytes after it than are held, "c7" a chat.
std::vector<std::uint8_t> packetOf(const std::string& word)
{
    const auto tag = static_cast<std::uint8_t>(std::stoi(word.substr(1)));
    switch (word[0])
    {
    case 'p':
    {
        std::vector<std::uint8_t> p(25, 0);
        p[0] = static_cast<std::uint8_t>(tPacketType::AvPosU);
        p[1] = tag;
        return p;
    }
    case 's':
    {
        std::vector<std::uint8_t> p(24, 0);
        p[0] = static_cast<std::uint8_t>(tPacketType::AvPosU);
        p[1] = tag;
        return p;
    }
    case 'l':
    {
        std::vector<std::uint8_t> p(CPositionCoalescer::kMaxHeld + 1, 0);
        p[0] = static_cast<std::uint8_t>(tPacketType::AvPosU);
        p[1] = tag;
        return p;
    }
    default:
        return {static_cast<std::uint8_t>(tPacketType::ChatMsgU), tag};
    }
}

std::string wordOf(const std::uint8_t* data, std::size_t size)
{
    const char kind = data[0] == static_cast<std::uint8_t>(tPacketType::ChatMsgU) ? 'c'
                      : size == 24                                               ? 's'
                      : size > CPositionCoalescer::kMaxHeld                      ? 'l'
                                                                                 : 'p';
    return kind + std::to_string(data[1]);
}

struct CRun
{
    std::string delivered;
    std::uint64_t replaced = 0;
};

// Feeds the words of one read through a coalescer, as a connection does, and releases at the end.
// `goneAfter` ends the connection after that many deliveries.
CRun feed(const std::string& read, bool coalescing, int goneAfter = -1)
{
    CPositionCoalescer coalescer;
    CRun run;
    int deliveries = 0;
    const auto deliver = [&](std::uint8_t* data, std::size_t size) {
        run.delivered += (run.delivered.empty() ? "" : " ") + wordOf(data, size);
        return ++deliveries != goneAfter;
    };
    std::istringstream words(read);
    std::string word;
    while (words >> word)
    {
        std::vector<std::uint8_t> packet = packetOf(word);
        if (!coalescer.take(packet.data(), packet.size(), coalescing, deliver, run.replaced))
        {
            EXPECT_FALSE(coalescer.holding());
            return run;
        }
    }
    coalescer.release(deliver);
    EXPECT_FALSE(coalescer.holding());
    return run;
}
}  // namespace

TEST(PositionCoalescer, OnlyPositionsThatTheNextPacketReplacesAreDropped)
{
    struct CCase
    {
        const char* read;
        bool coalescing;
        const char* delivered;
        std::uint64_t replaced;
    };
    const CCase cases[] = {
        // Not behind: everything, in order.
        {"p1 p2 p3", false, "p1 p2 p3", 0},
        // Behind: a run of positions leaves its newest; anything else ends the run first.
        {"p1 p2 p3", true, "p3", 2},
        {"p1 c2 p3 p4 c5 p6", true, "p1 c2 p4 c5 p6", 1},
        {"c1 c2 c3", true, "c1 c2 c3", 0},
        {"p1", true, "p1", 0},
        // A packet too short to be a position is the handler's error to find: never dropped,
        // and the position before it goes first. One with more bytes than held goes as it is.
        {"p1 s2 p3", true, "p1 s2 p3", 0},
        {"p1 l2 p3", true, "p1 l2 p3", 0},
    };
    for (const CCase& c : cases)
    {
        const CRun run = feed(c.read, c.coalescing);
        EXPECT_EQ(run.delivered, c.delivered) << c.read;
        EXPECT_EQ(run.replaced, c.replaced) << c.read;
    }
}

TEST(PositionCoalescer, AConnectionEndedByAHandedOnPacketStopsTheRead)
{
    // The chat's handling ends the connection: the held position went before it, and nothing
    // after it is looked at.
    const CRun run = feed("p1 p2 c3 p4 p5", true, 2);
    EXPECT_EQ(run.delivered, "p2 c3");
    EXPECT_EQ(run.replaced, 1u);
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
