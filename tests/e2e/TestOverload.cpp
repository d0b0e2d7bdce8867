// A server that cannot keep up: avatar positions that newer ones replace are dropped before they
// are relayed, and nothing else is; under a load it carries, nothing is dropped. A reader that
// falls behind gets the newest positions in the place of those it has not got yet.

#include "tests/e2e/CServerTest.h"
#include "tests/e2e/MonitorRequest.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

class OverloadTest : public CServerTest
{
protected:
    void SetUp() override {}

    void start(const CServerProcess::Config& keys)
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        for (const auto& [key, value] : keys)
            config[key] = value;
        mServer = std::make_unique<CServerProcess>(config);
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
    }

    // Positions 0 to count - 1 (x is the number), with an event "step_changed" carrying i after
    // position i every `eventEvery` positions (count is a multiple of it): all in one write, so
    // that the server reads them as fast as it can.
    static void flood(CTestClient& sender, int count, int eventEvery)
    {
        CTestBytes bytes;
        const auto add = [&](const CTestBytes& packet) {
            const CTestBytes frame = sender.nextFrame(packet);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        };
        for (int i = 0; i < count; ++i)
        {
            add(sender.packet('p').vec3({static_cast<float>(i), 0, 0}).vec3({0, 0, 1}).bytes());
            if (i % eventEvery == eventEvery - 1)
                add(sender.packet('e').token("Flood").token("set_step").value(CTestValue::sfInt32(i)).bytes());
        }
        sender.sendRaw(bytes);
    }

    // What one client received of a flood, read up to its last event.
    struct CSeen
    {
        int positions = 0;
        int events = 0;
        bool inOrder = true;  // positions only forward, events in order, none overtaken
    };

    static CSeen watch(CTestClient& client, std::uint32_t sender, int count, int eventEvery)
    {
        CSeen seen;
        int last = -1;
        for (;;)
        {
            std::optional<CTestPacket> packet = client.readPacket(std::chrono::seconds(20));
            if (!packet)
            {
                ADD_FAILURE() << "the flood's last event did not arrive";
                return seen;
            }
            if (packet->type == 'P')
            {
                CTestPacketReader r = packet->body();
                if (r.u32() != sender)
                    continue;
                const int x = static_cast<int>(r.vec3()[0]);
                seen.inOrder = seen.inOrder && x > last;
                last = x;
                ++seen.positions;
            }
            else if (packet->type == 'e' && packet->field == "step_changed")
            {
                // Every event, in order, and no position sent after it arrives before it.
                const int step = eventEvery * (seen.events + 1) - 1;
                seen.inOrder = seen.inOrder && packet->value == CTestValue::sfInt32(step) && last <= step;
                ++seen.events;
                if (step == count - 1)
                {
                    // The newest position is always relayed.
                    seen.inOrder = seen.inOrder && last == count - 1;
                    return seen;
                }
            }
        }
    }

    // The positions that the log's episode ends say were dropped.
    std::uint64_t replacedInLog() const
    {
        std::uint64_t replaced = 0;
        for (const std::string& text : mServer->logTexts())
        {
            const std::string mark = " s; ";
            if (matches(text, "Zandrel Server: The network thread caught up after * s; * avatar positions replaced by newer ones were not relayed."))
                replaced += std::strtoull(text.c_str() + text.find(mark) + mark.size(), nullptr, 10);
        }
        return replaced;
    }

    bool loggedBehind() const
    {
        for (const std::string& text : mServer->logTexts())
            if (matches(text, "Zandrel Server: The network thread is behind: *"))
                return true;
        return false;
    }
};

TEST_F(OverloadTest, AFloodOfPositionsCoalescesWhileEventsArriveWholeAndInOrder)
{
    // Behind after a millisecond without a pause: a flood read as fast as the server can is that.
    start(withMonitor({{"Zandrel.overload.behindAfterMillis", "1"}}));
    constexpr int kPositions = 20000;
    constexpr int kEventEvery = 500;
    auto sender = loggedInTo(*mServer, "sender");
    std::vector<std::unique_ptr<CTestClient>> watchers;
    for (int i = 0; i < 20; ++i)
        watchers.push_back(loggedInTo(*mServer, "watcher" + std::to_string(i)));

    // Nobody reads while the flood goes in: the watchers are slow readers, all at once.
    flood(*sender, kPositions, kEventEvery);
    std::vector<int> seenBy;
    for (auto& watcher : watchers)
    {
        const CSeen seen = watch(*watcher, sender->clientId(), kPositions, kEventEvery);
        EXPECT_TRUE(seen.inOrder);
        EXPECT_EQ(seen.events, kPositions / kEventEvery);
        EXPECT_LT(seen.positions, kPositions);
        EXPECT_GT(seen.positions, 0);
        seenBy.push_back(seen.positions);
    }
    // One line when it fell behind; when it caught up, one with what nobody received. A watcher
    // whose output fell behind as well missed some of the relayed ones too, each counted once.
    ASSERT_TRUE(waitForBlock({"Zandrel Server: The network thread caught up after *"}));
    EXPECT_TRUE(loggedBehind());
    const std::uint64_t replaced = replacedInLog();
    const int relayed = kPositions - static_cast<int>(replaced);
    double missed = 0;
    for (const int seen : seenBy)
    {
        EXPECT_LE(seen, relayed);
        missed += relayed - seen;
    }
    const CMonitorReply metrics = monitorRequest(monitorPort(mServer->config()), "/metrics");
    EXPECT_EQ(metricValue(metrics.body, "zandrel_avatar_positions_coalesced_total"), static_cast<double>(replaced) + missed);
}

TEST_F(OverloadTest, ASlowReaderGetsTheNewestPositionsAndEveryEventAndStaysConnected)
{
    // About 16 MB of relays: far more than the reader's socket (some MB on loopback) and the
    // 1 MiB its output may leave waiting take together.
    constexpr int kPositions = 400000;
    constexpr int kEventEvery = 1000;
    for (const bool coalesce : {true, false})
    {
        SCOPED_TRACE(coalesce ? "coalescing" : "every position");
        // The watch off: the server relays every position, and only the slow reader's output
        // replaces them.
        start(withMonitor({{"Zandrel.overload.behindAfterMillis", "0"},
                           {"Zandrel.output.coalescePositions", coalesce ? "true" : "false"}}));
        auto sender = loggedInTo(*mServer, "sender");
        auto slow = loggedInTo(*mServer, "slow");

        flood(*sender, kPositions, kEventEvery);
        // Events come back to their sender too: once the last is back, the whole flood was
        // relayed while the slow reader read nothing.
        for (bool last = false; !last;)
        {
            const std::optional<CTestPacket> packet = sender->readPacket(std::chrono::seconds(20));
            ASSERT_TRUE(packet) << "the flood's last event did not come back";
            last = packet->type == 'e' && packet->value == CTestValue::sfInt32(kPositions - 1);
        }
        if (!coalesce)
        {
            // Every position waits, and the bound cuts the reader off.
            EXPECT_TRUE(waitForBlock({"[*]: Client does not read: * bytes wait to be sent."}));
            break;
        }

        const CSeen seen = watch(*slow, sender->clientId(), kPositions, kEventEvery);
        EXPECT_TRUE(seen.inOrder);
        EXPECT_EQ(seen.events, kPositions / kEventEvery);
        EXPECT_LT(seen.positions, kPositions);
        const CMonitorReply metrics = monitorRequest(monitorPort(mServer->config()), "/metrics");
        EXPECT_EQ(metricValue(metrics.body, "zandrel_avatar_positions_coalesced_total"), kPositions - seen.positions);
        EXPECT_FALSE(loggedBehind());
        for (const std::string& text : mServer->logTexts())
            EXPECT_FALSE(matches(text, "*Client does not read*")) << text;
    }
}

TEST_F(OverloadTest, UnderALoadTheServerCarriesNoPositionIsDropped)
{
    start({});
    constexpr int kPositions = 300;
    constexpr int kEventEvery = 50;
    auto sender = loggedInTo(*mServer, "sender");
    auto watcher = loggedInTo(*mServer, "watcher");
    // Read together in one pass, and still each one relayed.
    flood(*sender, kPositions, kEventEvery);
    const CSeen seen = watch(*watcher, sender->clientId(), kPositions, kEventEvery);
    EXPECT_TRUE(seen.inOrder);
    EXPECT_EQ(seen.positions, kPositions);
    EXPECT_EQ(seen.events, kPositions / kEventEvery);
    EXPECT_FALSE(loggedBehind());
}

TEST_F(OverloadTest, ANewcomerIsGreetedAndLetInWhileOthersFlood)
{
    start({});
    constexpr int kFlooders = 8;
    std::vector<std::unique_ptr<CTestClient>> flooders;
    for (int i = 0; i < kFlooders; ++i)
        flooders.push_back(loggedInTo(*mServer, "flooder" + std::to_string(i)));
    // Each sends positions as fast as it can, in batches, and reads what the others send.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& flooder : flooders)
        threads.emplace_back([&stop, &client = *flooder] {
            float x = 0;
            while (!stop)
            {
                CTestBytes bytes;
                for (int i = 0; i < 200; ++i)
                {
                    const CTestBytes frame = client.nextFrame(client.packet('p').vec3({x++, 0, 0}).vec3({0, 0, 1}).bytes());
                    bytes.insert(bytes.end(), frame.begin(), frame.end());
                }
                client.sendRaw(bytes);
                while (client.readPacket(std::chrono::milliseconds(1)))
                {
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    CTestClient newcomer;
    newcomer.connect("127.0.0.1", mServer->port());
    // A generous bound: this shows that it gets in at all, not how fast (the load tool measures that).
    EXPECT_EQ(3, newcomer.hello(3, std::chrono::seconds(10)));
    EXPECT_TRUE(newcomer.login("newcomer", "newcomer", "", {}, {}, std::chrono::seconds(10)));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace
