// The time-outs and limits of "Zandrel.limits.*" against the real server, each with short values
// and with a witness: two logged-in clients whose chat must go on as if nothing happened.

#include "tests/e2e/CServerTest.h"

#include <chrono>
#include <thread>

namespace
{

using Ms = std::chrono::milliseconds;

class LimitsTest : public CServerTest
{
protected:
    // Empty, so no server runs before a test's own call to start, which brings the limits that
    // test needs.
    void SetUp() override {}

    // Each key is put under "Zandrel.limits.", so {"helloTimeout", "1"} becomes
    // Zandrel.limits.helloTimeout = 1; then the two witnesses log in, each taking one of the
    // server's connections.
    void start(const CServerProcess::Config& limits)
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        for (const auto& [key, value] : limits)
            config["Zandrel.limits." + key] = value;
        mServer = std::make_unique<CServerProcess>(config);
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
        mWitness = loggedIn("witness");
        mListener = loggedIn("listener");
        // Read here so that no join is left queued ahead of the chat that later checks wait for.
        mWitness->expectPacket('J');    // the listener's arrival
        mListener->expectPacket('J');   // the witness, as the newcomer is told
    }

    // The witnesses notice nothing: a line from one reaches the other, in order.
    void expectWitnessesUntouched(const std::string& text)
    {
        mWitness->sendChat(text);
        EXPECT_EQ(text, chatText(mListener->waitForPacket('C')));
    }

    static std::string chatText(const CTestPacket& chat)
    {
        // Skips a 32-bit and an 8-bit field ahead of the text; only the text is compared.
        CTestPacketReader r = chat.body();
        r.u32();
        r.u8();
        return r.str();
    }

    std::unique_ptr<CTestClient> mWitness;
    std::unique_ptr<CTestClient> mListener;
};

TEST_F(LimitsTest, ConnectionsThatDoNotGreetOrLogInInTimeAreClosed)
{
    // The hello time-out falls before the login time-out, so the first two clients are closed, and
    // the witnesses checked, before the two that greeted.
    start({{"helloTimeout", "1"}, {"loginTimeout", "2"}});
    auto silent = connected();
    CTestClient halfHeader(CTestClient::Mode::HttpPost);
    halfHeader.connect("127.0.0.1", server().port());
    // Only the start of an HTTP request line, never finished, so this connection sends no complete
    // first packet either.
    halfHeader.sendRaw({'P', 'O', 'S', 'T', ' ', '/', ' '});
    auto greeted = connected();
    greeted->hello();
    CTestClient httpGreeted(CTestClient::Mode::HttpPost);
    httpGreeted.connect("127.0.0.1", server().port());
    httpGreeted.hello();

    EXPECT_TRUE(silent->expectClosed(Ms(5000)));
    EXPECT_TRUE(halfHeader.expectClosed(Ms(5000)));
    expectWitnessesUntouched("after the hello time-out");
    EXPECT_TRUE(greeted->expectClosed(Ms(5000)));
    EXPECT_TRUE(httpGreeted.expectClosed(Ms(5000)));
    expectWitnessesUntouched("after the login time-out");
    // The stars match the parts of the line that vary from run to run.
    EXPECT_TRUE(logHasBlock({"Zandrel Server: Connection from 127.0.0.1:* closed: no first packet within 1 s."}));
    EXPECT_TRUE(logHasBlock({"Zandrel Server: Client [*] from 127.0.0.1:* closed: not logged in within 2 s."}));
    // The witnesses logged in long before: they have outlived both time-outs.
    std::this_thread::sleep_for(Ms(500));
    expectWitnessesUntouched("still here");
}

TEST_F(LimitsTest, ConnectionsBeyondTheLimitPerAddressAreClosedAtOnceWithOneWarningPerEpisode)
{
    start({{"connectionsPerAddress", "3"}});
    auto third = connected();
    for (int episode = 0; episode < 2; ++episode)
    {
        for (int i = 0; i < 2; ++i)
        {
            // Refused as the fourth and fifth; the second refusal of an episode must log no new
            // warning.
            auto beyond = connected();
            EXPECT_TRUE(beyond->expectClosed(Ms(5000))) << episode << " " << i;
        }
        expectWitnessesUntouched("episode " + std::to_string(episode));
        // One leaves, a newcomer takes its place, and the address is full again. Its own line: a
        // refused connection's may still come.
        const std::string leaving = "Disconnecting " + third->socket().address().toString();
        third->close();
        // Waiting for the server to see the leave before connecting again keeps the newcomer from
        // being counted beside the old connection and refused.
        ASSERT_TRUE(waitForBlock({leaving}));
        third = connected();
        third->hello();
    }
    std::size_t warnings = 0;
    for (const CServerProcess::LogLine& line : server().log())
        if (line.text == "Zandrel Server: Connections from 127.0.0.1 refused: it has 3 open, the most allowed from one "
                         "address.")
        {
            EXPECT_EQ("Warning", line.priority);
            ++warnings;
        }
    // Exactly one warning for each of the two episodes, the second refused connection of an
    // episode adding none.
    EXPECT_EQ(2u, warnings);
}

TEST_F(LimitsTest, AClientOverItsRateWaitsAndLosesNothingWhileOthersAreServed)
{
    // The fast client's lines are held at the server, not dropped; the loop below checks that
    // every one arrives, in order.
    start({{"packetsPerSecond", "20"}, {"packetBurst", "5"}});
    auto fast = loggedIn("fast");
    mListener->expectPacket('J');
    mWitness->expectPacket('J');
    constexpr int kLines = 40;  // two seconds' worth at the rate
    for (int i = 0; i < kLines; ++i)
        fast->sendChat("line " + std::to_string(i));
    // The witness is relayed while the fast client's lines still trickle in.
    mWitness->sendChat("witness");
    bool witnessSeen = false;
    int next = 0;
    while (next < kLines)
    {
        // A ten-second wait for each line, since the rate lets them through only slowly.
        const std::string text = chatText(mListener->expectPacket('C', Ms(10000)));
        if (text == "witness")
        {
            EXPECT_LT(next, kLines) << "the witness waited for the whole burst";
            witnessSeen = true;
            continue;
        }
        EXPECT_EQ("line " + std::to_string(next), text);
        ++next;
    }
    EXPECT_TRUE(witnessSeen);
    expectWitnessesUntouched("after the burst");
    // The warning is logged once for the whole burst, not once per packet held back.
    EXPECT_EQ(1u, [this] {
        std::size_t n = 0;
        for (const std::string& text : server().logTexts())
            n += matches(text, "Zandrel Server: Client [*] from 127.0.0.1:* sends more than 20 packets a second; its "
                               "input waits.");
        return n;
    }());
    // The client was made to wait, not cut off.
    fast->sendChat("still connected");
    EXPECT_EQ("still connected", chatText(mListener->expectPacket('C')));
}

// Each bad value, alone on a loopback configuration, must stop the server with status 78 and a
// last log line of priority Error naming the key.
TEST(LimitsStartupTest, ABadValueStopsTheStartNamingItsKey)
{
    const struct
    {
        const char* key;
        const char* value;
    } cases[] = {
        {"Zandrel.limits.helloTimeout", "-1"},
        {"Zandrel.limits.loginTimeout", "five minutes"},
        {"Zandrel.limits.connectionsPerAddress", "1.5"},
        {"Zandrel.limits.packetsPerSecond", "99999999999999999999"},
        {"Zandrel.limits.packetBurst", "5"},  // without a rate
        {"Zandrel.authenticator.threads", "0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config[c.key] = c.value;
        CServerProcess server(config);
        // start, not startAndWaitReady, since the server is expected to exit before it is ready.
        server.start();
        EXPECT_EQ(78, server.waitForExit());
        const std::vector<CServerProcess::LogLine> log = server.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ("Error", log.back().priority);
        EXPECT_NE(std::string::npos, log.back().text.find(std::string("Configuration key ") + c.key + " = "))
            << log.back().text;
    }
}

}  // namespace
