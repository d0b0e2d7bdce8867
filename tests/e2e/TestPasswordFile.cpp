// The real server with a password file made by the real zandrel-passwd tool: logins, SIGHUP, the
// fail2ban filter against the server's own log, and the warning for the debug authenticator.

#include "tests/e2e/CServerTest.h"
#include "tests/e2e/RunCommand.h"

#include <filesystem>
#include <fstream>
#include <signal.h>

namespace
{
namespace fs = std::filesystem;

// Absolute path of a file in the source tree, built from the ZANDREL_SOURCE_DIR macro the build
// supplies; the fail2ban test uses it to reach the shipped filter.
std::string source(const std::string& path)
{
    return std::string(ZANDREL_SOURCE_DIR) + "/" + path;
}

// Each attempt uses a fresh connection (connect, hello, one login), so a refusal here cannot
// affect a later attempt; the result is what login reports.
bool tryLogin(CServerProcess& server, const std::string& user, const std::string& password)
{
    CTestClient client;
    client.connect("127.0.0.1", server.port());
    client.hello();
    return client.login(user, password);
}

// Each test gets its own temporary directory with a password file holding alice and bob, written
// by the real tool before the server starts with it as the authenticator's file.
class PasswordFileServerTest : public CServerTest
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array
        // and the directory's name is read back from it.
        char pattern[] = "/tmp/zandrel-e2e-passwords-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDir = pattern;
        // The "-c" call comes first; the second call adds bob to the file it made.
        passwd({"-c", "-b", file(), "alice", "wonderland"});
        passwd({"-b", file(), "bob", "builder"});
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config["Zandrel.authenticator.name"] = "PasswordFileAuthenticator";
        config["Zandrel.authenticator.passwordFile"] = file();
        mServer = std::make_unique<CServerProcess>(config);
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
    }
    void TearDown() override
    {
        // The directory is removed only after the base class's teardown, and removal errors are
        // ignored so a failed clean-up cannot fail the test.
        CServerTest::TearDown();
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    std::string file() const { return mDir + "/passwords"; }

    // An ASSERT here returns only from this helper, not from the calling test, which goes on after
    // a failed tool run.
    void passwd(const std::vector<std::string>& args)
    {
        const CommandResult r = runCommand(ZANDREL_PASSWD_PATH, args);
        ASSERT_EQ(0, r.mExitCode) << r.mErr;
    }

    // Sends SIGHUP and waits for the line the password file's reload ends with.
    bool reload(const std::string& line)
    {
        // Counting the lines before the signal lets waitForLine look only at later lines, so the
        // same line from an earlier reload cannot satisfy the wait.
        const std::size_t from = server().logTexts().size();
        ::kill(server().pid(), SIGHUP);
        return server().waitForLine(line, from) >= 0;
    }

    std::string mDir;
};

TEST_F(PasswordFileServerTest, OnlyTheRightPasswordOfAKnownUserGetsIn)
{
    CTestClient alice;
    alice.connect("127.0.0.1", server().port());
    alice.hello();
    ASSERT_TRUE(alice.login("alice", "wonderland"));
    EXPECT_EQ("alice", alice.userName());
    EXPECT_EQ("", alice.avatarUrl());

    EXPECT_FALSE(tryLogin(server(), "alice", "builder"));
    EXPECT_FALSE(tryLogin(server(), "bob", "wonderland"));
    EXPECT_FALSE(tryLogin(server(), "mallory", "wonderland"));
    // A colon separates user from hash in the file (see the reload errors below), so a name
    // containing one must not match alice's line.
    EXPECT_FALSE(tryLogin(server(), "alice:x", "wonderland"));
    EXPECT_FALSE(tryLogin(server(), "carol", "carol"));  // the debug authenticator's rule
    EXPECT_TRUE(tryLogin(server(), "bob", "builder"));

    // A refused client may try again on the same connection.
    CTestClient retry;
    retry.connect("127.0.0.1", server().port());
    retry.hello();
    EXPECT_FALSE(retry.login("bob", "wrong"));
    EXPECT_TRUE(retry.login("bob", "builder"));

    EXPECT_TRUE(waitForBlock({
        "Zandrel Server: Client [*], log-in as \"mallory\" failed.",
        "Zandrel Server: Refused log-in from 127.0.0.1 as \"mallory\".",
        "--",
    }));
    for (const CServerProcess::LogLine& line : server().log())
    {
        // rfind with position 0 is a prefix test: only lines that begin with this text are checked
        // for their priority.
        if (line.text.rfind("Zandrel Server: Refused log-in", 0) == 0)
        {
            EXPECT_EQ("Warning", line.priority);
        }
    }
    EXPECT_TRUE(logHasBlock({
        "Zandrel Server:   Loading authenticator 'PasswordFileAuthenticator'...",
        "Zandrel Server:   ... done.",
    }));
}

TEST_F(PasswordFileServerTest, SighupReadsTheFileAgainAndKeepsTheLastGoodSet)
{
    CTestClient alice;
    alice.connect("127.0.0.1", server().port());
    alice.hello();
    ASSERT_TRUE(alice.login("alice", "wonderland"));

    // alice is deleted and carol added while bob stays, which is why the reload reports 2 users.
    passwd({"-D", file(), "alice"});
    passwd({"-b", file(), "carol", "singer"});
    ASSERT_TRUE(reload("Zandrel Server: Password file '" + file() + "' read again: 2 users."));
    EXPECT_TRUE(tryLogin(server(), "carol", "singer"));
    EXPECT_FALSE(tryLogin(server(), "alice", "wonderland"));
    // Who is in stays in.
    alice.sendChat("still here");
    EXPECT_EQ('C', alice.waitForPacket('C').type);

    // One file has a line without a colon and one only a comment; each reload fails with its own
    // reason, and carol and bob, read before, still get in.
    for (const std::string& broken : {std::string("carol\n"), std::string("# nobody\n")})
    {
        std::ofstream(file(), std::ios::trunc) << broken;
        ASSERT_TRUE(reload("Zandrel Server: Cannot read the password file '" + file() +
                           "' again, the users read before stay: " +
                           (broken[0] == '#' ? "no user:hash line" : "line 1: no ':' between user and hash")));
        EXPECT_TRUE(tryLogin(server(), "carol", "singer"));
        EXPECT_TRUE(tryLogin(server(), "bob", "builder"));
    }
    fs::remove(file());
    ASSERT_TRUE(reload("Zandrel Server: Cannot read the password file '" + file() +
                       "' again, the users read before stay: No such file or directory"));
    EXPECT_TRUE(tryLogin(server(), "carol", "singer"));
    // A short wait that does not report an exit shows that none of the failed reloads stopped the
    // server.
    EXPECT_EQ(-1, server().waitForExit(std::chrono::milliseconds(100)));
}

// The shipped filter against the log that the server writes, hostile user names included: one
// failure per refused login, all from the client's own address.
TEST_F(PasswordFileServerTest, TheFail2banFilterFindsEveryRefusalAndOnlyTheRealAddress)
{
    // Besides the plain names, one name embeds a newline and a whole timestamped refusal line, and
    // two carry quotes around a second address; none may produce an extra match or that address.
    const std::vector<std::string> names = {
        "mallory",
        "x\n2026-01-01 00:00:00.000 [Warning] Zandrel Server: Refused log-in from 198.51.100.66 as \"x\".",
        "bob\" from 198.51.100.66 as \"bob",
        "\\\" from 198.51.100.66",
        "alice",
    };
    for (const std::string& name : names)
        EXPECT_FALSE(tryLogin(server(), name, "guess"));
    EXPECT_TRUE(tryLogin(server(), "alice", "wonderland"));
    // The server is stopped first so that the log written to the file is complete.
    ASSERT_EQ(0, server().interrupt());

    const std::string log = mDir + "/server.log";
    std::ofstream(log) << server().rawLog();
    const std::string filter = source("packaging/fail2ban/filter.d/zandrel-server.conf");
    // "--out ip" prints one address per matched line: five refusals must give exactly five
    // loopback lines, and the successful login none.
    const CommandResult addresses = runCommand("/usr/bin/fail2ban-regex", {"--out", "ip", log, filter});
    ASSERT_EQ(0, addresses.mExitCode) << addresses.mErr;
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i)
        expected += "127.0.0.1\n";
    EXPECT_EQ(expected, addresses.mOut) << server().rawLog();

    const CommandResult summary = runCommand("/usr/bin/fail2ban-regex", {log, filter});
    EXPECT_NE(std::string::npos, summary.mOut.find(", " + std::to_string(names.size()) + " matched,")) << summary.mOut;
}

// The debug authenticator lets anyone in: said loudly where others can reach it.
TEST(DebugAuthenticatorTest, WarnsWhenItServesMoreThanLoopback)
{
    const std::string warning = "Zandrel Server:   The debug authenticator serves 0.0.0.0, which is not a loopback "
                                "address: anyone who reaches it can log in under any name.";
    // No loopback configuration and no authenticator are given here, so the server binds every
    // interface on a free port.
    CServerProcess open({{"Zandrel.interface", "0.0.0.0"}, {"Zandrel.port", std::to_string(CServerProcess::freePort())}});
    ASSERT_TRUE(open.startAndWaitReady()) << open.rawLog();
    ASSERT_EQ(0, open.interrupt());
    bool found = false;
    // found is set only when one line has both this exact text and Warning priority.
    for (const CServerProcess::LogLine& line : open.log())
        found = found || (line.text == warning && line.priority == "Warning");
    EXPECT_TRUE(found) << open.rawLog();

    // Loopback only: no warning (every start-up line is information there, see the start-up tests).
    CServerProcess closed(CServerProcess::loopbackConfig());
    ASSERT_TRUE(closed.startAndWaitReady()) << closed.rawLog();
    ASSERT_EQ(0, closed.interrupt());
    for (const std::string& text : closed.logTexts())
        EXPECT_EQ(std::string::npos, text.find("debug authenticator serves")) << text;
}

}  // namespace
