// The server under a low descriptor limit: it raises its soft limit to the hard one at start,
// and when the descriptors run out it turns new clients away without spinning, logs one warning
// per episode and goes on serving the clients it has.

#include "tests/client/CTestClient.h"
#include "tests/e2e/CServerProcess.h"
#include "tests/e2e/CServerTest.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

const char* const kPrlimit = "/usr/bin/prlimit";
const std::string kWarning = "Zandrel Server: Cannot accept a connection: ";

class DescriptorLimitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access(kPrlimit, X_OK) != 0)
            GTEST_SKIP() << kPrlimit << " is not installed";
    }

    void TearDown() override
    {
        if (HasFailure() && mServer)
            std::cout << "---- server log ----\n" << mServer->rawLog() << "--------------------\n";
    }

    // Starts the server through prlimit with these soft and hard descriptor limits.
    void startWithLimit(int soft, int hard)
    {
        mServer = std::make_unique<CServerProcess>(CServerProcess::loopbackConfig());
        mServer->setLauncher({kPrlimit, "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"});
        ASSERT_TRUE(mServer->startAndWaitReady());
    }

    std::unique_ptr<CTestClient> loggedIn(const std::string& user) { return loggedInTo(*mServer, user); }

    // Opens connections that send nothing; some may be turned away by the server.
    void openIdle(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            mIdle.emplace_back();
            mIdle.back().connect(Poco::Net::SocketAddress("127.0.0.1", mServer->port()), Poco::Timespan(10, 0));
        }
    }

    std::size_t warnings() const
    {
        std::size_t count = 0;
        for (const CServerProcess::LogLine& line : mServer->log())
            if (line.text.rfind(kWarning, 0) == 0)
            {
                EXPECT_EQ("Warning", line.priority);
                ++count;
            }
        return count;
    }

    bool waitForWarnings(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (warnings() < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // User plus system CPU time of the server, in seconds.
    double cpuSeconds() const
    {
        std::ifstream file("/proc/" + std::to_string(mServer->pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Fields after the command name, which is in parentheses and may hold spaces: state is
        // the 3rd field overall, utime the 14th and stime the 15th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i)
            fields >> skip;
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // The "Max open files" soft and hard limits of the server process.
    std::string openFilesLimits() const
    {
        std::ifstream file("/proc/" + std::to_string(mServer->pid()) + "/limits");
        for (std::string line; std::getline(file, line);)
            if (line.rfind("Max open files", 0) == 0)
            {
                std::istringstream fields(line.substr(14));
                std::string soft, hard;
                fields >> soft >> hard;
                return soft + ":" + hard;
            }
        return "";
    }

    std::unique_ptr<CServerProcess> mServer;
    std::vector<Poco::Net::StreamSocket> mIdle;
};

// Whether a chat with this text reaches the client (others, its own among them, are skipped).
bool hearsChat(CTestClient& client, const std::string& text)
{
    for (;;)
    {
        CTestPacketReader chat = client.waitForPacket('C').body();
        chat.u32();  // sender
        chat.u8();   // message type
        if (chat.str() == text)
            return true;
    }
}

TEST_F(DescriptorLimitTest, StartUpRaisesTheSoftLimitToTheHardOneSilently)
{
    startWithLimit(64, 200);
    EXPECT_EQ("200:200", openFilesLimits());
    for (const CServerProcess::LogLine& line : mServer->log())
        EXPECT_EQ("Information", line.priority) << line.text;
}

TEST_F(DescriptorLimitTest, RunningOutTurnsClientsAwayWithoutSpinningAndServesThemAgainLater)
{
    startWithLimit(128, 128);
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");

    openIdle(160);
    ASSERT_TRUE(waitForWarnings(1));

    // The clients it has are still served while new ones are turned away.
    anna->sendChat("still here");
    EXPECT_TRUE(hearsChat(*bert, "still here"));

    // Idle and out of descriptors, the server must not busy-loop on the pending connections.
    // The bound is far above what an idle server uses, so that a paused VM does not fail it.
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = (cpuSeconds() - before) / wall;
    RecordProperty("cpu_share_while_exhausted", std::to_string(share));
    EXPECT_LT(share, 0.5);
    EXPECT_EQ(1u, warnings());

    // Connections that end free their descriptors, and the next client is served.
    for (std::size_t i = 0; i < 20; ++i)
    {
        const std::string peer = mIdle[i].address().toString();
        mIdle[i].close();
        ASSERT_GE(mServer->waitForLine("Disconnecting " + peer), 0) << peer;
    }
    auto carl = loggedIn("carl");
    carl->sendChat("hello again");
    EXPECT_TRUE(hearsChat(*anna, "hello again"));
    EXPECT_EQ(1u, warnings());

    // Running out again is a new episode with a warning of its own.
    openIdle(40);
    EXPECT_TRUE(waitForWarnings(2));
}

}  // namespace
