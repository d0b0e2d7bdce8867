// Signals an operator sends a running server: logrotate's reopen request and the ones that must
// not end it.

#include "tests/e2e/CServerTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Every line to the console, in the fixture's format, and to the file server.log beside the
// binary.
CServerProcess::Config configWithLogFile()
{
    CServerProcess::Config config = CServerProcess::loopbackConfig();
    config["logging.formatters.stamped.class"] = "PatternFormatter";
    config["logging.formatters.stamped.pattern"] = "%Y-%m-%d %H:%M:%S.%i [%p] %t";
    config["logging.channels.console.class"] = "ConsoleChannel";
    config["logging.channels.console.formatter"] = "stamped";
    config["logging.channels.file.class"] = "FileChannel";
    config["logging.channels.file.path"] = "${application.dir}server.log";
    config["logging.channels.file.formatter"] = "stamped";
    config["logging.channels.both.class"] = "SplitterChannel";
    config["logging.channels.both.channels"] = "console, file";
    config["logging.loggers.app.name"] = "Application";
    config["logging.loggers.app.channel"] = "both";
    return config;
}

class ReopenTest : public ::testing::TestWithParam<int>
{
};

// logrotate renames the file and then sends the signal: the server writes on in a fresh file of
// the old name, which begins with the line that says so, and the renamed file gets no more.
TEST_P(ReopenTest, RenamedLogFileIsFollowedByAFreshOne)
{
    const int signalNumber = GetParam();
    const std::string name = signalNumber == SIGHUP ? "SIGHUP" : "SIGUSR1";
    CServerProcess server(configWithLogFile());
    ASSERT_TRUE(server.startAndWaitReady()) << server.rawLog();
    const std::string logFile = server.directory() + "/server.log";
    const std::string rotated = logFile + ".1";
    ASSERT_TRUE(holds(fileText(logFile), "Zandrel Server: ready for requests...")) << fileText(logFile);

    ASSERT_EQ(0, std::rename(logFile.c_str(), rotated.c_str()));
    kill(server.pid(), signalNumber);
    const std::string reopened = "Zandrel Server: " + name + " received, 1 log files reopened.";
    ASSERT_GE(server.waitForLine(reopened), 0) << server.rawLog();

    {
        auto client = loggedInTo(server, "alice");
        EXPECT_GE(server.waitForLine("Zandrel Server: Number of users in session: 1"), 0);
    }
    ASSERT_EQ(0, server.interrupt());

    const std::string fresh = fileText(logFile);
    EXPECT_EQ(0u, fresh.find(fresh.substr(0, 24) + "[Information] " + reopened + "\n")) << fresh;
    EXPECT_TRUE(holds(fresh, "Zandrel Server: Number of users in session: 1")) << fresh;
    EXPECT_TRUE(holds(fresh, "Zandrel Server: terminating.")) << fresh;
    const std::string old = fileText(rotated);
    EXPECT_TRUE(holds(old, "Zandrel Server: ready for requests...")) << old;
    EXPECT_FALSE(holds(old, reopened)) << old;
    EXPECT_FALSE(holds(old, "Number of users in session")) << old;
}

INSTANTIATE_TEST_SUITE_P(Signals, ReopenTest, ::testing::Values(SIGHUP, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGHUP ? "Hangup" : "User1");
                         });

// Without a log file the reopen has nothing to do; the signals that once ended the process leave
// it serving.
class SignalTest : public CServerTest
{
};

TEST_F(SignalTest, HangupAndUserSignalsLeaveTheServerServing)
{
    auto before = loggedIn("alice");
    const std::pair<int, std::string> cases[] = {
        {SIGHUP, "Zandrel Server: SIGHUP received, 0 log files reopened."},
        {SIGUSR1, "Zandrel Server: SIGUSR1 received, 0 log files reopened."},
        {SIGUSR2, "Zandrel Server: SIGUSR2 received and ignored."},
    };
    for (const auto& [signalNumber, line] : cases)
    {
        kill(server().pid(), signalNumber);
        EXPECT_GE(server().waitForLine(line), 0) << line;
    }
    auto after = loggedIn("bob");
    EXPECT_GE(server().waitForLine("Zandrel Server: Number of users in session: 2"), 0);
}

// With a storage the process has a thread besides the main and the network thread. A second
// request while the server shuts down is only logged, on every thread: the shutdown ends in order.
// (Two different signals: a second SIGTERM sent before the first was taken would merge with it.)
TEST(SignalTermination, ASecondRequestDuringShutdownLetsItFinish)
{
    CServerProcess::Config config = CServerProcess::loopbackConfig();
    config["Zandrel.StateStore.System"] = "SimpleFileSystem";
    config["Zandrel.StateStore.Params.dbsystem"] = "state";
    CServerProcess server(config);
    ASSERT_TRUE(server.startAndWaitReady()) << server.rawLog();
    {
        auto client = loggedInTo(server, "alice");
        kill(server.pid(), SIGTERM);
        kill(server.pid(), SIGINT);
        EXPECT_EQ(0, server.waitForExit()) << server.rawLog();
    }
    // The system hands pending signals over lowest number first, so either may come second.
    const std::vector<std::string> texts = server.logTexts();
    const auto again = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text == "Zandrel Server: SIGINT received while shutting down." ||
               text == "Zandrel Server: SIGTERM received while shutting down.";
    });
    EXPECT_NE(texts.end(), again) << server.rawLog();
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "Zandrel Server: terminating.")) << server.rawLog();
}

}  // namespace
