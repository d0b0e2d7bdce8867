// What hostile clients can make the server keep: its resident size, read from /proc, while and
// after clients define ids and names that cost the server memory. The margins are generous
// against allocator noise but far below what the faults cost (hundreds of megabytes).

#include "session/CClientIdPool.h"
#include "tests/e2e/CServerTest.h"

#include <Poco/Exception.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr long kMiB = 1024;  // in kB, as /proc reports

class HostileMemoryTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // One ordinary client first, so that what any first client allocates is in the baseline.
        auto warmUp = loggedIn("warm-up");
        warmUp->requestStreamState("Warm");
        warmUp->waitForPacket('s');
        warmUp->sendQuit();
        ASSERT_TRUE(warmUp->expectClosed());
    }

    // Expects the server to have grown by less than so many MiB (one by default). Under the
    // address sanitizer, which keeps freed memory in quarantine, only the traffic runs (its
    // checks still count).
    static void expectGrowthBelowMiB(long before, long after, const char* when, long mebibytes = 1)
    {
#if defined(__SANITIZE_ADDRESS__)
        static_cast<void>(before), static_cast<void>(after), static_cast<void>(when), static_cast<void>(mebibytes);
#else
        EXPECT_LT(after - before, mebibytes * kMiB) << "kB before " << before << ", " << when << " " << after;
#endif
    }

    // Sends the packets in one write, each in its own frame, then reads one answer per packet
    // and checks it; so a long run stays quick and never leaves the server's output waiting.
    static void exchange(CTestClient& client, const std::vector<CTestBytes>& packets,
                         const std::function<void(const CTestPacket&, std::size_t)>& check)
    {
        CTestBytes frames;
        for (const CTestBytes& packet : packets)
        {
            const CTestBytes frame = client.nextFrame(packet);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        client.sendRaw(frames);
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            const std::optional<CTestPacket> answer = client.readPacket();
            ASSERT_TRUE(answer) << "no answer to packet " << i << " of the batch";
            check(*answer, i);
        }
    }

    // The client is still there: its chat line comes back to it, and nothing was cut off.
    void expectStillConnected(CTestClient& client)
    {
        client.sendChat("still here");
        CTestPacketReader r = client.waitForPacket('C').body();
        r.u32();
        r.u8();
        EXPECT_EQ(r.str(), "still here");
        for (const std::string& text : mServer->logTexts())
            EXPECT_EQ(text.find("Unknown exception"), std::string::npos) << text;
    }

    // The server's resident set size in kB.
    long residentKb() const
    {
        std::ifstream status("/proc/" + std::to_string(mServer->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        ADD_FAILURE() << "no VmRSS line for the server";
        return 0;
    }

    // The resident size once it has come within a MiB of `before`, or after two seconds. The
    // server hands freed memory back right after a connection's last packet, which may be just
    // after the log lines and the closed socket that tell the test the client has gone.
    long settledResidentKb(long before) const
    {
        long now = residentKb();
        for (int i = 0; i < 100 && now - before >= kMiB; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = residentKb();
        }
        return now;
    }

    // Waits until the session counts this many users (the last such line in the log).
    bool waitForUserCount(std::size_t count)
    {
        const std::string text = "Zandrel Server: Number of users in session: " + std::to_string(count);
        for (int i = 0; i < 200; ++i)
        {
            const std::vector<std::string> texts = mServer->logTexts();
            for (auto it = texts.rbegin(); it != texts.rend(); ++it)
            {
                if (it->rfind("Zandrel Server: Number of users in session: ", 0) == 0)
                {
                    if (*it == text)
                        return true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// One definition of the largest id used to make the connection's id table as long as the id.
// Measured against the same 50 clients logged in with ordinary ids, whose connections cost the
// server memory of their own.
TEST_F(HostileMemoryTest, LargestIdCostsOneEntryNotATable)
{
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < 50; ++i)
    {
        clients.push_back(loggedIn("far" + std::to_string(i)));
        clients.back()->requestStreamState("Near");
        clients.back()->waitForPacket('s');
    }
    const long before = residentKb();
    for (int i = 0; i < 50; ++i)
    {
        CTestClient& client = *clients[i];
        const std::string node = "Node" + std::to_string(i);
        client.sendPacket(client.packet('S').u8(0).varU32(1u << 20).str(node));
        // The reply shows the definition was taken; then the id alone names the node.
        EXPECT_EQ(client.waitForPacket('s').node, node);
        client.sendPacket(client.packet('S').varU32(1u << 20));
        EXPECT_EQ(client.waitForPacket('s').node, node);
    }
    const long after = residentKb();
    expectGrowthBelowMiB(before, after, "after the definitions");
}

// Stream-state requests for distinct long names that hold no state: the names go with the client,
// and a client that keeps defining is cut off at its bound, through the malformed-packet path.
TEST_F(HostileMemoryTest, LookedUpNamesGoWithTheirClient)
{
    const long before = residentKb();
    const std::string longName(5000, 'n');

    // Under the bound, then a clean Quit: everything it looked up goes.
    {
        auto client = loggedIn("browser");
        for (int i = 0; i < 500; ++i)
        {
            client->requestStreamState(longName + std::to_string(i));
            ASSERT_EQ(client->waitForPacket('s').fields.size(), 0u);
        }
        client->sendQuit();
        ASSERT_TRUE(client->expectClosed());
        ASSERT_TRUE(waitForUserCount(0));
    }
    const long afterBrowser = settledResidentKb(before);
    expectGrowthBelowMiB(before, afterBrowser, "after 500 names");

    // Past the bound: cut off long before its 20,000 requests, then nothing of it stays.
    auto client = loggedIn("hoarder");
    const std::string id = formatPronounceable(client->clientId());
    const std::string peer = client->socket().address().toString();
    int answered = 0;
    try
    {
        for (int i = 0; i < 20000; ++i)
        {
            client->requestStreamState(longName + std::to_string(i));
            if (!client->readPacket())
                break;
            ++answered;
        }
    }
    catch (const Poco::Exception&)
    {
        // The server closed the connection while the client was sending.
    }
    // 4 MB of names at about 5 kB each.
    EXPECT_GT(answered, 700);
    EXPECT_LT(answered, 900);
    EXPECT_TRUE(client->expectClosed());
    ASSERT_TRUE(waitForBlock({
        "[" + id + "]: Unknown exception while receiving.",
        "Zandrel Server: Client [" + id +
            "], user \"hoarder\" has been disconnected non-gracefully by the network layer.",
        "Releasing locks for client [" + id + "] (" + std::to_string(client->clientId()) +
            "): <client did not own locks.>",
        "Zandrel Server: Number of users in session: 0",
        "Disconnecting " + peer,
    }));
    const long after = settledResidentKb(before);
    expectGrowthBelowMiB(before, after, "after the cut-off client");
}

// A long-lived client that repeats its two definitions in every event, as a simple client does:
// binding an id to the name it already has costs nothing, so it is never cut off.
TEST_F(HostileMemoryTest, RepeatedDefinitionsCostNothing)
{
    auto client = loggedIn("repeater");
    const CTestBytes event = client->packet('e').u8(0).varU32(1).str("Avatar").u8(0).varU32(2).str("evt_pose").value(
        CTestValue::sfVec3f(1, 2, 3)).bytes();
    const std::vector<CTestBytes> batch(1000, event);
    for (int sent = 0; sent < 70000; sent += 1000)
    {
        exchange(*client, batch, [&](const CTestPacket& relay, std::size_t) {
            ASSERT_EQ(relay.type, 'e');
            ASSERT_EQ(relay.node, "Avatar");
        });
        if (HasFatalFailure())
            FAIL() << "after " << sent << " events";
    }
    expectStillConnected(*client);
}

// A long-lived client with a cache of 16 ids, rebound in turn to ever new node names whose state
// it asks: never cut off, and the server does not keep the names it no longer uses, neither for
// the client's ids nor for its own ids on that connection (those are given out again).
TEST_F(HostileMemoryTest, SmallIdCacheOverEverNewNamesStaysBounded)
{
    auto client = loggedIn("browser");
    const long before = residentKb();
    const auto node = [](int i) {
        const std::string text = "Node" + std::to_string(i);
        return text + std::string(40 - text.size(), '.');
    };
    for (int first = 0; first < 60000; first += 500)
    {
        std::vector<CTestBytes> batch;
        for (int i = first; i < first + 500; ++i)
            batch.push_back(client->packet('S').u8(0).varU32(static_cast<uint32_t>(i % 16 + 1)).str(node(i)).bytes());
        exchange(*client, batch, [&](const CTestPacket& reply, std::size_t i) {
            ASSERT_EQ(reply.type, 's');
            ASSERT_EQ(reply.node, node(first + static_cast<int>(i)));
        });
        if (HasFatalFailure())
            FAIL() << "after " << first << " requests";
    }
    expectStillConnected(*client);
    EXPECT_LT(client->tokenIds().own.size(), 60000u) << "the server gives its ids on the connection again";
    expectGrowthBelowMiB(before, residentKb(), "after 60,000 names", 8);
}

// A packet whose second definition rebinds the id of its first: the first name must stay valid
// while the packet is handled, and both names go once nothing uses them.
TEST_F(HostileMemoryTest, NameRebound)
{
    auto client = loggedIn("rebinder");
    const std::string node(3000, 'b');
    client->sendPacket(client->packet('e').u8(0).varU32(7).str(node).u8(0).varU32(7).str("set_size").value(
        CTestValue::sfVec3f(1, 2, 3)));
    const CTestPacket relayed = client->waitForPacket('e');
    EXPECT_EQ(relayed.node, node);
    EXPECT_EQ(relayed.field, "size_changed");
    // Id 7 now names the field, as the peer said last.
    client->sendPacket(client->packet('S').varU32(7));
    EXPECT_EQ(client->waitForPacket('s').node, "set_size");
}

}  // namespace
