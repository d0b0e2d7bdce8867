// Command line, configuration, start-up log and exit codes of the real server binary.

#include "tests/e2e/CServerProcess.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace
{

// The banner the binary writes on standard output; the width is the pointer size in bits, for
// example 8 * 8 = 64 on a 64-bit build. It ends in a blank line, and it is the whole output of the
// version options and the start of the output when help and version are asked together.
const std::string kBanner = "Zandrel Server\nVersion 1.307 " + std::to_string(sizeof(void*) * 8) +
                            " bit, built on Jul 29 2011\nMulti-user server for shared 3D scenes\n\n";

// Matches whole log texts only, so a line that merely contains the text does not count.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// rfind with start position 0 can only match at position 0, so this is a starts-with test that
// never scans the rest of each text.
bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
}

// A port that the test can take for a fixed-port case, or 0 when something uses it.
bool portIsFree(std::uint16_t port)
{
    // Binding and at once dropping a probe socket tells whether the server could take the port;
    // the probe is released at the end of the try block, before the server starts.
    try
    {
        Poco::Net::ServerSocket probe;
        // Binds on all interfaces, as the server does without configuration. The first flag allows
        // address reuse and the second leaves port reuse off, so a socket that still listens there
        // makes the bind throw.
        probe.bind(Poco::Net::SocketAddress("0.0.0.0", port), true, false);
        return true;
    }
    catch (const Poco::Exception&)
    {
        // Any framework exception, such as the address being in use, counts as the port being
        // taken.
        return false;
    }
}

// Unlike the session fixtures, nothing starts in SetUp: each test builds its own server process
// through server() and decides whether to wait for readiness or for an early exit.
class StartupTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Prints the server's standard output and raw log only when the test failed and a process
        // was made, so passing runs stay quiet.
        if (HasFailure() && mServer)
            std::cerr << "--- server output ---\n" << mServer->standardOutput() << "--- server log ---\n"
                      << mServer->rawLog();
    }

    // Each call replaces the held process. A reference from an earlier call must not be used
    // afterwards, which is why the restart test reads nothing from the first run once the second
    // is made.
    CServerProcess& server(const CServerProcess::Config& config)
    {
        mServer = std::make_unique<CServerProcess>(config);
        return *mServer;
    }

    // Owns the process for the test's lifetime so TearDown can still show its output after a
    // failure.
    std::unique_ptr<CServerProcess> mServer;
};

// Run once per shutdown signal, as listed in the instantiation below.
class TerminationTest : public StartupTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(TerminationTest, StartUpLogsEveryStepAndTheSignalEndsWithZero)
{
    CServerProcess& s = server(CServerProcess::loopbackConfig());
    ASSERT_TRUE(s.startAndWaitReady());
    // The signal under test is sent to the running server, and the test requires a clean exit code
    // of 0.
    ASSERT_EQ(0, s.interrupt(GetParam()));

    // Banner, its blank line, and the blank line that separates it from the log.
    EXPECT_EQ(kBanner + "\n", s.standardOutput());
    // The start-up log in full: no storage, the dummy authenticator with its hint, the bind on the
    // configured port, then a blank line after the ready line and the termination line.
    const std::vector<std::string> expected{
        "Zandrel Server: initializing...",
        "Zandrel Server:   No state storage specified.",
        "Zandrel Server:   Scene state is lost when the server shuts down.",
        "Zandrel Server:   No authenticator specified. Using internal dummy authentificator.",
        "Zandrel Server:   To log in, specify the same string for username and password.",
        "Zandrel Server:   Loading authenticator 'DummyAuthenticator'...",
        "Zandrel Server:   ... done.",
        "Zandrel Server:   Binding to interface 127.0.0.1:" + std::to_string(s.port()) + "...",
        "Zandrel Server:   ... done.",
        "Zandrel Server: initialized.",
        "Zandrel Server: ready for requests...",
        "",
        "Zandrel Server: terminating.",
    };
    // Compared as a whole list, so an extra, missing or reordered line fails the test.
    EXPECT_EQ(expected, s.logTexts());
    // Every line of a normal start and stop is at Information priority; none is a warning.
    for (const CServerProcess::LogLine& line : s.log())
        EXPECT_EQ("Information", line.priority) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param) {
                             // Gives the test instances readable names instead of signal numbers.
                             return std::string(param.param == SIGINT ? "Interrupt" : "Terminate");
                         });

TEST_F(StartupTest, ConfiguredKeysOverrideTheDefaults)
{
    // Built without loopbackConfig: only these four keys are set. An empty storage system and an
    // explicitly named authenticator must behave as configured rather than fall back to the
    // defaults.
    CServerProcess& s = server({{"Zandrel.interface", "127.0.0.1"},
                                {"Zandrel.port", std::to_string(CServerProcess::freePort())},
                                {"Zandrel.StateStore.System", ""},
                                {"Zandrel.authenticator.name", "DummyAuthenticator"}});
    ASSERT_TRUE(s.startAndWaitReady());
    ASSERT_EQ(0, s.interrupt());
    const std::vector<std::string> texts = s.logTexts();
    // Naming the authenticator suppresses the "No authenticator specified" line and its hint,
    // while the loading line stays.
    EXPECT_FALSE(anyStartsWith(texts, "Zandrel Server:   No authenticator specified."));
    EXPECT_TRUE(contains(texts, "Zandrel Server:   Loading authenticator 'DummyAuthenticator'..."));
}

// One command-line case that prints something and exits 0 without starting the server.
struct OptionCase
{
    std::string name;
    std::vector<std::string> args;
    std::string stdoutPrefix;  // the whole output when helpFollows is false
    // True when the usage text must follow stdoutPrefix; false when stdoutPrefix must be the
    // entire output.
    bool helpFollows;
};

class OptionTest : public StartupTest, public ::testing::WithParamInterface<OptionCase>
{
};

TEST_P(OptionTest, PrintsAndEndsWithZeroWithoutStartingUp)
{
    const OptionCase& c = GetParam();
    CServerProcess& s = server(CServerProcess::loopbackConfig());
    // start rather than startAndWaitReady, because these options make the process exit before it
    // would ever become ready.
    s.start(c.args);
    ASSERT_EQ(0, s.waitForExit());

    const std::string out = s.standardOutput();
    if (!c.helpFollows)
    {
        EXPECT_EQ(c.stdoutPrefix, out);
    }
    else
    {
        // rfind at position 0 checks that the output begins with the prefix and the usage line;
        // for HelpAndVersion the prefix is the banner, so the banner comes first.
        ASSERT_EQ(0u, out.rfind(c.stdoutPrefix + "usage: zandrel-server OPTIONS\n", 0)) << out;
        // The framework's options first, then help, version and config, in this order.
        std::size_t at = 0;
        // Each search starts where the previous option was found, so the options must appear in
        // exactly this order; a missing one stops the test with its name.
        for (const char* option : {"--daemon", "--umask", "--pidfile", "-h, --help", "-v, --version", "--config=FILE"})
        {
            const std::size_t found = out.find(option, at);
            ASSERT_NE(std::string::npos, found) << option;
            at = found;
        }
        EXPECT_NE(std::string::npos, out.find("display help information on command line arguments"));
        EXPECT_NE(std::string::npos, out.find("display version and copyright information"));
    }
    // Printing options end the process before any log line is written.
    EXPECT_TRUE(s.logTexts().empty()) << s.rawLog();
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(OptionCase{"Help", {"--help"}, "", true}, OptionCase{"ShortHelp", {"-h"}, "", true},
                      OptionCase{"Version", {"--version"}, kBanner, false},
                      OptionCase{"ShortVersion", {"-v"}, kBanner, false},
                      OptionCase{"HelpAndVersion", {"--help", "--version"}, kBanner, true}),
    [](const ::testing::TestParamInfo<OptionCase>& param) { return param.param.name; });

// A command line the framework rejects, with the single error line it must log.
struct BadCommandLineCase
{
    std::string name;
    std::vector<std::string> args;
    std::string logged;  // the framework's error line
};

class BadCommandLineTest : public StartupTest, public ::testing::WithParamInterface<BadCommandLineCase>
{
};

TEST_P(BadCommandLineTest, EndsWithSeventyBeforeStartingUp)
{
    const BadCommandLineCase& c = GetParam();
    CServerProcess& s = server(CServerProcess::loopbackConfig());
    s.start(c.args);
    // A rejected command line exits with 70, prints nothing on standard output and writes exactly
    // one Error line.
    EXPECT_EQ(70, s.waitForExit());
    EXPECT_EQ("", s.standardOutput());
    const std::vector<CServerProcess::LogLine> log = s.log();
    ASSERT_EQ(1u, log.size()) << s.rawLog();
    EXPECT_EQ("Error", log[0].priority);
    EXPECT_EQ(c.logged, log[0].text);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadCommandLineTest,
    ::testing::Values(BadCommandLineCase{"UnknownOption", {"--bogus"}, "Unknown option specified: bogus"},
                      BadCommandLineCase{"RepeatedHelp", {"-h", "--help"}, "Option must not be given more than once: help"},
                      BadCommandLineCase{"RepeatedVersion", {"-v", "-v"}, "Option must not be given more than once: version"}),
    [](const ::testing::TestParamInfo<BadCommandLineCase>& param) { return param.param.name; });

TEST_F(StartupTest, UnreadableConfigurationFileEndsWithSeventy)
{
    CServerProcess& s = server({});
    // An unclosed XML fragment placed in the server's directory under the file name the error line
    // must mention, so loading the configuration fails before start-up.
    std::ofstream(s.directory() + "/zandrel-server.xml") << "<config><Zandrel>";
    s.start();
    EXPECT_EQ(70, s.waitForExit());
    EXPECT_EQ("", s.standardOutput());
    const std::vector<CServerProcess::LogLine> log = s.log();
    ASSERT_EQ(1u, log.size()) << s.rawLog();
    EXPECT_EQ("Error", log[0].priority);
    // Only the file name is checked, as the rest of the parser's message is not fixed here.
    EXPECT_NE(std::string::npos, log[0].text.find("zandrel-server.xml")) << log[0].text;
}

// A fixed port is taken only when it is free on this machine; otherwise the case is skipped.
TEST_F(StartupTest, WithoutConfigurationListensOnAllInterfacesPort12345)
{
    // Port 12345 is the default when nothing is configured, so a port already used on this machine
    // would make the test fail for reasons outside the server.
    if (!portIsFree(12345))
        GTEST_SKIP() << "port 12345 is in use";
    // An empty configuration, so the server falls back to its defaults for interface and port.
    CServerProcess& s = server({});
    ASSERT_TRUE(s.startAndWaitReady());
    // The connect throws and fails the test if nothing listens on 12345, which proves the default
    // bind really took effect.
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", 12345));
    client.close();
    ASSERT_EQ(0, s.interrupt());
    EXPECT_TRUE(contains(s.logTexts(), "Zandrel Server:   Binding to interface 0.0.0.0:12345..."));
}

TEST_F(StartupTest, PortZeroShowsThePortTheSystemChose)
{
    // Port 0 asks the system to choose a free port; the log must show the chosen number, not 0.
    CServerProcess& s = server({{"Zandrel.interface", "127.0.0.1"}, {"Zandrel.port", "0"}});
    ASSERT_TRUE(s.startAndWaitReady());
    const std::vector<std::string> texts = s.logTexts();
    const auto line = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.rfind("Zandrel Server:   Binding to interface 127.0.0.1:", 0) == 0;
    });
    ASSERT_NE(texts.end(), line);
    const std::string prefix = "Zandrel Server:   Binding to interface 127.0.0.1:";
    const int port = std::stoi(line->substr(prefix.size()));
    EXPECT_GT(port, 0);
    // The server really listens there.
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", static_cast<std::uint16_t>(port)));
    client.close();
    ASSERT_EQ(0, s.interrupt());
}

// A reconnect storm waits in the listen queue rather than being refused: the queue is the
// system's largest, which ss shows as the listening socket's Send-Q.
TEST_F(StartupTest, ListensWithTheSystemsLargestBacklog)
{
    // The backlog is read through ss, so hosts without it skip the case.
    if (access("/usr/bin/ss", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/ss is not installed";
    // The system's ceiling for listen queues, which the server's backlog must equal.
    std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
    int largest = 0;
    ASSERT_TRUE(somaxconn >> largest);
    CServerProcess& s = server(CServerProcess::loopbackConfig());
    ASSERT_TRUE(s.startAndWaitReady());

    // -H drops the header, -l lists only listening sockets, -t only TCP, -n keeps ports numeric;
    // the filter keeps only the server's port.
    const std::string command = "/usr/bin/ss -Hltn 'sport = :" + std::to_string(s.port()) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    // Only the first line is read; a single listening socket on that port is expected.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read) << command;
    std::istringstream fields(line);
    std::string state;
    int receiveQueue = -1, backlog = -1;
    // For a listening socket the columns are state, Recv-Q (connections waiting now) and Send-Q
    // (the backlog).
    fields >> state >> receiveQueue >> backlog;
    EXPECT_EQ("LISTEN", state);
    EXPECT_EQ(largest, backlog) << line;
    ASSERT_EQ(0, s.interrupt());
}

TEST_F(StartupTest, PortInUseEndsWithSeventyOne)
{
    // Binds loopback port 0 so the system picks a free port, and holds it for the whole test so
    // the server's bind on it must fail.
    Poco::Net::ServerSocket occupant(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string address = "127.0.0.1:" + std::to_string(occupant.address().port());
    CServerProcess& s = server({{"Zandrel.interface", "127.0.0.1"},
                                {"Zandrel.port", std::to_string(occupant.address().port())}});
    s.start();
    // A port already in use ends the process with 71, distinct from the 70 of bad command lines
    // and the 78 of refused keys.
    EXPECT_EQ(71, s.waitForExit());
    const std::vector<CServerProcess::LogLine> log = s.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Critical", log.back().priority);
    // The address appears twice: once quoted by the server and once in the system error text.
    EXPECT_EQ("Cannot bind to interface \"" + address + "\": Address already in use: " + address,
              log.back().text);
}

TEST_F(StartupTest, RestartsOnTheSamePortRightAfterShuttingDownWithClients)
{
    // Both runs share one configuration, so the second binds the port the first had just used.
    const CServerProcess::Config config = CServerProcess::loopbackConfig();
    {
        CServerProcess& first = server(config);
        ASSERT_TRUE(first.startAndWaitReady());
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", first.port()));
        // Waiting for the connection line makes sure the server accepted the client before it is
        // interrupted, so the server is the side that closes it.
        ASSERT_GE(first.waitForLine("Connection from " + client.address().toString()), 0);
        ASSERT_EQ(0, first.interrupt());
    }
    // The first run closed its connections itself, so they linger in TIME_WAIT on its port.
    CServerProcess& second = server(config);
    // The second start must succeed although connections of the first run are still in TIME_WAIT
    // on that port.
    ASSERT_TRUE(second.startAndWaitReady());
    EXPECT_EQ(0, second.interrupt());
}

// A configuration the server refuses at start-up, the exit code it must give and the lines that
// must close its log.
struct RefusalCase
{
    std::string name;
    CServerProcess::Config keys;
    int exitCode;
    // Matched against the tail of the log, so earlier lines of the start-up are free to vary.
    std::vector<CServerProcess::LogLine> lastLines;
};

class RefusalTest : public StartupTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(RefusalTest, EndsWithItsExitCodeAndLogLines)
{
    const RefusalCase& c = GetParam();
    CServerProcess::Config config = CServerProcess::loopbackConfig();
    // The case's keys are laid over the loopback defaults, overriding any key both set.
    for (const auto& [key, value] : c.keys)
        config[key] = value;
    CServerProcess& s = server(config);
    s.start();
    EXPECT_EQ(c.exitCode, s.waitForExit());

    const std::vector<CServerProcess::LogLine> log = s.log();
    // Aligns the expected lines with the end of the log: with 10 logged lines and 3 expected,
    // log[7], log[8] and log[9] are compared.
    ASSERT_GE(log.size(), c.lastLines.size());
    for (std::size_t i = 0; i < c.lastLines.size(); ++i)
    {
        const CServerProcess::LogLine& actual = log[log.size() - c.lastLines.size() + i];
        EXPECT_EQ(c.lastLines[i].priority, actual.priority);
        EXPECT_EQ(c.lastLines[i].text, actual.text);
    }
    // A refused configuration stops the server before it tries to bind and before it reports being
    // initialized.
    EXPECT_FALSE(anyStartsWith(s.logTexts(), "Cannot bind"));
    EXPECT_FALSE(contains(s.logTexts(), "Zandrel Server: initialized."));
}

// The line that names a refused configuration key, its value and what it accepts.
CServerProcess::LogLine refused(const std::string& key, const std::string& value, const std::string& accepted)
{
    // For example refused("Zandrel.port", "-1", kPortForm) yields the Error line "Zandrel Server:
    // Configuration key Zandrel.port = "-1" is not valid: " followed by kPortForm and a full stop.
    return {"Error", "Zandrel Server: Configuration key " + key + " = \"" + value + "\" is not valid: " + accepted + "."};
}

// The accepted form shared by the listening port and the database port.
const std::string kPortForm = "expected a whole number from 0 to 65535 (decimal, or hexadecimal after 0x)";
// The accepted form of a scene name; the cases below probe a slash, the empty name and 65
// characters, one past the limit.
const std::string kNameForm = "expected 1 to 64 letters, digits, '_' or '-'";

// Most refusals end with 78. PortNotANumber, PortEmpty and UnresolvableInterface end with 70,
// while ports that parse but fall outside 0 to 65535 end with 78; several cases also require the
// loading and error lines that come before the refusal.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"UnsupportedStorage", {{"Zandrel.StateStore.System", "Files"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading state storage 'Files'..."},
                     {"Error", "Cannot connect to data base: Unsupported storage system type 'Files' specified."},
                     refused("Zandrel.StateStore.System", "Files",
                             "expected one of SimpleFileSystem, DataBase or nothing (case matters)")}},
        RefusalCase{"StorageNameWrongCase", {{"Zandrel.StateStore.System", "simplefilesystem"}},
                    78,
                    {{"Error", "Cannot connect to data base: Unsupported storage system type "
                               "'simplefilesystem' specified."},
                     refused("Zandrel.StateStore.System", "simplefilesystem",
                             "expected one of SimpleFileSystem, DataBase or nothing (case matters)")}},
        RefusalCase{"FileStorageWithoutDirectory", {{"Zandrel.StateStore.System", "SimpleFileSystem"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading state storage 'SimpleFileSystem'..."},
                     {"Error", "Cannot connect to data base: No storage directory specified."},
                     refused("Zandrel.StateStore.Params.dbsystem", "", "expected a value, without control characters")}},
        // The framework's file exceptions show their short name.
        RefusalCase{"FileStorageOnAFile",
                    {{"Zandrel.StateStore.System", "SimpleFileSystem"},
                     {"Zandrel.StateStore.Params.dbsystem", "/dev/null"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading state storage 'SimpleFileSystem'..."},
                     {"Error", "Cannot connect to data base: Cannot open file"}}},
        RefusalCase{"DataBaseStorageIncomplete",
                    {{"Zandrel.StateStore.System", "DataBase"}, {"Zandrel.StateStore.Params.User", "someone"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading state storage 'DataBase'..."},
                     {"Error", "Cannot connect to data base: Data base parameters are incompletely specified."},
                     refused("Zandrel.StateStore.Params.Location", "", "expected a value, without control characters")}},
        RefusalCase{"DataBaseStorageWithoutSource",
                    {{"Zandrel.StateStore.System", "DataBase"},
                     {"Zandrel.StateStore.Params.User", "someone"},
                     {"Zandrel.StateStore.Params.Location", "localhost"}},
                    78,
                    {{"Error", "Cannot connect to data base: Data base parameters are incompletely specified."},
                     refused("Zandrel.StateStore.Params.DSN", "",
                             "expected a data source name, as Zandrel.StateStore.Params.DbSystem is empty too")}},
        RefusalCase{"DataBasePortNotAPort",
                    {{"Zandrel.StateStore.System", "DataBase"}, {"Zandrel.StateStore.Params.Port", "mysql"}},
                    78, {refused("Zandrel.StateStore.Params.Port", "mysql", kPortForm)}},
        RefusalCase{"AuthenticatorNameWrongCase", {{"Zandrel.authenticator.name", "dummyauthenticator"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading authenticator 'dummyauthenticator'..."},
                     {"Error", "Zandrel Server: Cannot load Authenticator module: Unsupported "
                               "authenticator type 'dummyauthenticator' specified."},
                     refused("Zandrel.authenticator.name", "dummyauthenticator",
                             "expected one of DummyAuthenticator, PlugInAuthenticator, PasswordFileAuthenticator or nothing "
                             "(case matters)")}},
        RefusalCase{"PlugInAuthenticatorWithoutPath", {{"Zandrel.authenticator.name", "PlugInAuthenticator"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading authenticator 'PlugInAuthenticator'..."},
                     {"Error", "Zandrel Server: Cannot load Authenticator module: Not found: "
                               "Zandrel.authenticator.path"}}},
        RefusalCase{"OverloadLimitNegative", {{"Zandrel.overload.behindAfterMillis", "-1"}}, 78,
                    {refused("Zandrel.overload.behindAfterMillis", "-1",
                             "expected a whole number from 0 to 60000 (decimal, or hexadecimal after 0x)")}},
        RefusalCase{"FlushDelayTooLong", {{"Zandrel.output.flushDelayMicros", "100001"}}, 78,
                    {refused("Zandrel.output.flushDelayMicros", "100001",
                             "expected a whole number from 0 to 100000 (decimal, or hexadecimal after 0x)")}},
        RefusalCase{"NewcomerShareTooLong", {{"Zandrel.overload.newcomerShareMicros", "1000001"}}, 78,
                    {refused("Zandrel.overload.newcomerShareMicros", "1000001",
                             "expected a whole number from 0 to 1000000 (decimal, or hexadecimal after 0x)")}},
        RefusalCase{"CoalescePositionsNotAFlag", {{"Zandrel.output.coalescePositions", "sometimes"}}, 78,
                    {refused("Zandrel.output.coalescePositions", "sometimes",
                             "expected true or false (also yes/no, on/off, 1/0)")}},
        RefusalCase{"OverloadLimitNotANumber", {{"Zandrel.overload.behindAfterMillis", "soon"}}, 78,
                    {refused("Zandrel.overload.behindAfterMillis", "soon",
                             "expected a whole number from 0 to 60000 (decimal, or hexadecimal after 0x)")}},
        RefusalCase{"PasswordFileWithoutKey", {{"Zandrel.authenticator.name", "PasswordFileAuthenticator"}},
                    78,
                    {{"Information", "Zandrel Server:   Loading authenticator 'PasswordFileAuthenticator'..."},
                     {"Error", "Zandrel Server: Cannot load Authenticator module: Zandrel.authenticator.passwordFile "
                               "is not set: it must name the password file."}}},
        RefusalCase{"PasswordFileMissing",
                    {{"Zandrel.authenticator.name", "PasswordFileAuthenticator"},
                     {"Zandrel.authenticator.passwordFile", "/nonexistent/zandrel-passwords"}},
                    78,
                    {{"Error", "Zandrel Server: Cannot load Authenticator module: Zandrel.authenticator.passwordFile: "
                               "cannot use the password file '/nonexistent/zandrel-passwords': No such file or "
                               "directory"}}},
        RefusalCase{"PasswordFileWithoutUsers",
                    {{"Zandrel.authenticator.name", "PasswordFileAuthenticator"},
                     {"Zandrel.authenticator.passwordFile", "/dev/null"}},
                    78,
                    {{"Error", "Zandrel Server: Cannot load Authenticator module: Zandrel.authenticator.passwordFile: "
                               "cannot use the password file '/dev/null': no user:hash line"}}},
        RefusalCase{"ShutdownLimitNotANumber", {{"Zandrel.StateStore.shutdownLimit", "1m"}}, 78,
                    {refused("Zandrel.StateStore.shutdownLimit", "1m",
                             "expected a whole number from 0 to 86400 (decimal, or hexadecimal after 0x)")}},
        // Refused rather than cut to 16 bits, which would listen somewhere else without a word.
        RefusalCase{"PortNotANumber", {{"Zandrel.port", "twelve"}}, 70, {refused("Zandrel.port", "twelve", kPortForm)}},
        RefusalCase{"PortNegative", {{"Zandrel.port", "-1"}}, 78, {refused("Zandrel.port", "-1", kPortForm)}},
        RefusalCase{"PortAbove65535", {{"Zandrel.port", "70000"}}, 78, {refused("Zandrel.port", "70000", kPortForm)}},
        RefusalCase{"PortHexadecimalAbove65535", {{"Zandrel.port", "0x10000"}}, 78,
                    {refused("Zandrel.port", "0x10000", kPortForm)}},
        RefusalCase{"PortEmpty", {{"Zandrel.port", ""}}, 70, {refused("Zandrel.port", "", kPortForm)}},
        RefusalCase{"SceneWithASlash", {{"Zandrel.scene", "a/b"}}, 78, {refused("Zandrel.scene", "a/b", kNameForm)}},
        RefusalCase{"SceneEmpty", {{"Zandrel.scene", ""}}, 78, {refused("Zandrel.scene", "", kNameForm)}},
        RefusalCase{"SceneTooLong", {{"Zandrel.scene", std::string(65, 's')}}, 78,
                    {refused("Zandrel.scene", std::string(65, 's'), kNameForm)}},
        // Not a host name at all, so the resolver refuses it without asking a name server.
        RefusalCase{"UnresolvableInterface", {{"Zandrel.interface", "no host"}}, 70,
                    {{"Information", "Zandrel Server:   ... done."},
                     {"Error", "Host not found: no host"},
                     refused("Zandrel.interface", "no host", "expected a numeric address or a host name that resolves")}}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

}  // namespace
