// Relays under load, when the server sends what a pass produced together: every client gets
// every packet once and in order, and clients that reset or stop reading are removed once
// without costing the others anything.

#include "session/CClientIdPool.h"
#include "tests/e2e/CServerTest.h"

#include <algorithm>
#include <map>
#include <string>

namespace
{

// Chat lines numbered per sender ("<n>:" and padding), and what one client received of them.
class CChatTally
{
public:
    static std::string line(int n, std::size_t size)
    {
        std::string text = std::to_string(n) + ":";
        text.resize(std::max(size, text.size()), 'x');
        return text;
    }

    // Reads until `count` more chat lines are in; each must be the next of its sender. Notes
    // the leave announcements seen on the way. False on a time-out or a line out of order.
    bool read(CTestClient& client, int count)
    {
        for (int got = 0; got < count;)
        {
            std::optional<CTestPacket> packet = client.readPacket(std::chrono::seconds(10));
            if (!packet)
                return false;
            CTestPacketReader r = packet->body();
            if (packet->type == 'J')
            {
                const std::uint8_t action = r.u8();
                if (action == 3)
                    ++mLeaves[r.u32()];
                continue;
            }
            if (packet->type != 'C')
                continue;
            const std::uint32_t sender = r.u32();
            r.u8();
            const std::string text = r.str();
            if (std::stoi(text) != mNext[sender]++)
                return false;
            ++got;
        }
        return true;
    }

    int linesFrom(std::uint32_t sender) { return mNext[sender]; }
    int leavesOf(std::uint32_t id) { return mLeaves[id]; }

private:
    std::map<std::uint32_t, int> mNext;
    std::map<std::uint32_t, int> mLeaves;
};

class BatchedRelayTest : public CServerTest
{
protected:
    static std::string peerText(CTestClient& client) { return client.socket().address().toString(); }

    // The sender's next chat lines in one write, so that the server handles them in one pass.
    static void burst(CTestClient& sender, int& next, int count, std::size_t size)
    {
        CTestBytes bytes;
        for (int i = 0; i < count; ++i)
        {
            const CTestBytes frame =
                sender.nextFrame(sender.packet('c').u8(1).str(CChatTally::line(next++, size)).bytes());
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        sender.sendRaw(bytes);
    }

    std::size_t linesWith(const std::string& pattern) const
    {
        std::size_t n = 0;
        for (const std::string& text : mServer->logTexts())
            n += matches(text, pattern);
        return n;
    }
};

TEST_F(BatchedRelayTest, PacketsOfOnePassReachEveryClientInOrderExactlyOnce)
{
    std::vector<std::unique_ptr<CTestClient>> senders;
    for (const char* user : {"anna", "bert", "carl"})
        senders.push_back(loggedIn(user));
    // A client of the HTTP tunnel gets the same frames as the chunks of its reply.
    auto tunnel = std::make_unique<CTestClient>(CTestClient::Mode::HttpPost);
    tunnel->connect("127.0.0.1", server().port());
    tunnel->hello();
    ASSERT_TRUE(tunnel->login("hanna", "hanna"));

    const int rounds = 5;
    const int perBurst = 40;
    std::vector<int> next(senders.size(), 0);
    std::vector<CChatTally> tallies(senders.size() + 1);
    for (int round = 0; round < rounds; ++round)
    {
        for (std::size_t s = 0; s < senders.size(); ++s)
            burst(*senders[s], next[s], perBurst, round % 2 ? 700 : 12);
        const int expected = perBurst * static_cast<int>(senders.size());
        for (std::size_t c = 0; c < senders.size(); ++c)
            ASSERT_TRUE(tallies[c].read(*senders[c], expected)) << "client " << c << ", round " << round;
        ASSERT_TRUE(tallies.back().read(*tunnel, expected)) << "tunnel, round " << round;
    }
    for (CChatTally& tally : tallies)
        for (const auto& sender : senders)
            EXPECT_EQ(rounds * perBurst, tally.linesFrom(sender->clientId()));
    // Nothing more than that arrives (no frame twice).
    for (const auto& client : senders)
        EXPECT_FALSE(client->readPacket(std::chrono::milliseconds(100)));
    EXPECT_FALSE(tunnel->readPacket(std::chrono::milliseconds(100)));
    EXPECT_EQ(0u, linesWith("*Exception while sending*"));
}

TEST_F(BatchedRelayTest, PeersThatResetWhileFramesAreQueuedAreRemovedOnce)
{
    auto talker = loggedIn("talker");
    auto listener = loggedIn("listener");
    std::vector<std::unique_ptr<CTestClient>> resetting;
    for (const char* user : {"rita", "rolf", "ruth"})
    {
        auto client = std::make_unique<CTestClient>();
        client->connect("127.0.0.1", server().port());
        // Small buffers, so that relays wait at the server rather than in this process.
        client->socket().setReceiveBufferSize(4096);
        client->hello();
        ASSERT_TRUE(client->login(user, user));
        resetting.push_back(std::move(client));
    }

    CChatTally talkerTally, listenerTally;
    int next = 0;
    const int perBurst = 30;
    const std::size_t size = 2000;
    // They stop reading; relays pile up for them.
    for (int round = 0; round < 4; ++round)
    {
        burst(*talker, next, perBurst, size);
        ASSERT_TRUE(talkerTally.read(*talker, perBurst));
        ASSERT_TRUE(listenerTally.read(*listener, perBurst));
    }
    // They reset while relays are queued for them, and while more arrive.
    std::vector<std::uint32_t> ids;
    std::vector<std::string> peers;
    for (auto& client : resetting)
    {
        ids.push_back(client->clientId());
        peers.push_back(peerText(*client));
    }
    burst(*talker, next, perBurst, size);
    for (auto& client : resetting)
    {
        client->socket().setLinger(true, 0);
        client->close();
    }
    for (int round = 0; round < 4; ++round)
    {
        burst(*talker, next, perBurst, size);
        ASSERT_TRUE(talkerTally.read(*talker, round == 0 ? 2 * perBurst : perBurst));
        ASSERT_TRUE(listenerTally.read(*listener, round == 0 ? 2 * perBurst : perBurst));
    }
    EXPECT_EQ(next, talkerTally.linesFrom(talker->clientId()));
    EXPECT_EQ(next, listenerTally.linesFrom(talker->clientId()));

    for (const std::string& peer : peers)
        ASSERT_GE(server().waitForLine("Disconnecting " + peer), 0) << peer;
    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        const std::string id = formatPronounceable(ids[i]);
        // Each one leaves once, in whichever way the server noticed first, with its lines.
        EXPECT_EQ(1, talkerTally.leavesOf(ids[i])) << id;
        EXPECT_EQ(1, listenerTally.leavesOf(ids[i])) << id;
        EXPECT_EQ(1u, linesWith("Releasing locks for client [" + id + "] (*): <client did not own locks.>")) << id;
        EXPECT_EQ(1u, linesWith("Disconnecting " + peers[i])) << id;
        const bool byReceive = logHasBlock({
            "[" + id + "]: Exception while receiving: *",
            "Zandrel Server: Client [" + id + "], user \"*\" has been disconnected non-gracefully by the network layer.",
            "Releasing locks for client [" + id + "] (*): <client did not own locks.>",
            "Zandrel Server: Number of users in session: *",
            "Disconnecting " + peers[i],
            "--",
        });
        const bool bySend = logHasBlock({
            "[" + id + "]: Exception while sending: *",
            "Releasing locks for client [" + id + "] (*): <client did not own locks.>",
            "Disconnecting " + peers[i],
            "Zandrel Server: Number of users in session: *",
            "--",
        });
        EXPECT_TRUE(byReceive || bySend) << id;
    }
    EXPECT_EQ(0u, linesWith("*does not read*"));
}

// The reader that falls behind is native or tunnels through HTTP: its reply's chunks wait in the
// same bounded output as native frames.
class StalledReaderTest : public BatchedRelayTest, public ::testing::WithParamInterface<CTestClient::Mode>
{
};

INSTANTIATE_TEST_SUITE_P(Modes, StalledReaderTest,
                         ::testing::Values(CTestClient::Mode::Native, CTestClient::Mode::HttpPost));

TEST_P(StalledReaderTest, ALateReaderGetsEverythingAndAStalledOneIsCutOffAtTheBoundWhileOthersKeepReceiving)
{
    std::vector<std::unique_ptr<CTestClient>> talkers;
    for (const char* user : {"anna", "bert"})
        talkers.push_back(loggedIn(user));
    auto listener = loggedIn("listener");
    auto stalled = std::make_unique<CTestClient>(GetParam());
    stalled->connect("127.0.0.1", server().port());
    stalled->hello();
    ASSERT_TRUE(stalled->login("stalled", "stalled"));
    const std::uint32_t stalledId = stalled->clientId();
    const std::string stalledPeer = peerText(*stalled);

    std::vector<int> next(talkers.size(), 0);
    std::vector<CChatTally> talkerTallies(talkers.size());
    CChatTally listenerTally;
    CChatTally stalledTally;
    auto round = [&](int perBurst, std::size_t size) {
        for (std::size_t t = 0; t < talkers.size(); ++t)
            burst(*talkers[t], next[t], perBurst, size);
        const int expected = perBurst * static_cast<int>(talkers.size());
        for (std::size_t t = 0; t < talkers.size(); ++t)
            if (!talkerTallies[t].read(*talkers[t], expected))
                return false;
        return listenerTally.read(*listener, expected);
    };

    // A reader that comes late, within the bound, gets everything in order.
    ASSERT_TRUE(round(200, 100));
    ASSERT_TRUE(stalledTally.read(*stalled, 400));

    // Then it stops reading: it is cut off instead of queued for without end, and the others
    // are served all the while.
    const int maxRounds = 2000;  // far more than the stalled client's buffers and the bound hold
    for (int i = 0; i < maxRounds && listenerTally.leavesOf(stalledId) == 0; ++i)
        ASSERT_TRUE(round(25, 1000)) << "round " << i;
    ASSERT_EQ(1, listenerTally.leavesOf(stalledId)) << "the stalled client was never dropped";
    for (std::size_t t = 0; t < talkers.size(); ++t)
    {
        EXPECT_EQ(next[t], listenerTally.linesFrom(talkers[t]->clientId()));
        for (CChatTally& tally : talkerTallies)
            EXPECT_EQ(next[t], tally.linesFrom(talkers[t]->clientId()));
    }
    EXPECT_TRUE(stalled->expectClosed(std::chrono::seconds(10)));

    // Dropped as a failed send: removed after the packet being handled, with no line of its own
    // beyond the warning, and the user count once.
    const std::string id = formatPronounceable(stalledId);
    EXPECT_TRUE(waitForBlock({
        "[" + id + "]: Client does not read: * bytes wait to be sent.",
        "Releasing locks for client [" + id + "] (" + std::to_string(stalledId) + "): <client did not own locks.>",
        "Disconnecting " + stalledPeer,
        "Zandrel Server: Number of users in session: 3",
        "--",
    }));
    EXPECT_EQ(1u, linesWith("Disconnecting " + stalledPeer));
    const std::vector<CServerProcess::LogLine> log = server().log();
    const auto warning = std::find_if(log.begin(), log.end(), [&](const CServerProcess::LogLine& line) {
        return line.text.rfind("[" + id + "]: Client does not read:", 0) == 0;
    });
    ASSERT_NE(log.end(), warning);
    EXPECT_EQ("Warning", warning->priority);
}

}  // namespace
