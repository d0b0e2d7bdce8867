// The real server with the test authenticator plug-in (tests/plugin) below its directory.

#include "tests/e2e/CServerTest.h"
#include "tests/e2e/PlugInServer.h"

#include <iostream>

namespace
{

// Every test starts a server built by plugInServer from plugInConfig, so the test plug-in is the
// authenticator; a failed start prints the raw log.
class PlugInLoginTest : public CServerTest
{
protected:
    void SetUp() override
    {
        mServer = plugInServer(plugInConfig());
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
    }
};

TEST_F(PlugInLoginTest, PlugInDecidesEveryLoginFromStartUpToShutdown)
{
    // The plug-in's start line falls between the module's loading and "... done.", so it starts
    // while the authenticator loads.
    EXPECT_TRUE(logHasBlock({
        "Zandrel Server:   Loading authenticator 'PlugInAuthenticator'...",
        "Zandrel Server:     Loading module \"" + server().directory() + "/plugins/" + kPlugInFile + "\".",
        "Test plug-in: started",
        "Zandrel Server:   ... done.",
    }));

    CTestClient alice;
    alice.connect("127.0.0.1", server().port());
    alice.hello();
    // The third argument reaches the plug-in, which logs it as 'seat 4'; the user name and avatar
    // URL checked next come from the plug-in, not from the login name.
    ASSERT_TRUE(alice.login("alice", "secret", "seat 4"));
    EXPECT_EQ("Alice Liddell", alice.userName());
    EXPECT_EQ("http://avatars.zandrel.example.org/alice.x3d", alice.avatarUrl());
    EXPECT_TRUE(waitForBlock({
        "Test plug-in: login of 'alice' with 'seat 4' accepted",
        "Zandrel Server: Client [*], log-in as \"Alice Liddell\" accepted.",
    }));

    // The built-in rule (password equals the name) is not asked.
    CTestClient bob;
    bob.connect("127.0.0.1", server().port());
    bob.hello();
    EXPECT_FALSE(bob.login("bob", "bob"));
    EXPECT_TRUE(waitForBlock({
        "Test plug-in: login of 'bob' with '' refused",
        "Zandrel Server: Client [*], log-in as \"bob\" failed.",
    }));

    // Stopped after the network thread: the plug-in still logs through the server, and every
    // string it gave came back once.
    ASSERT_EQ(0, server().interrupt());
    EXPECT_TRUE(logHasBlock({"Zandrel Server: terminating.", "Test plug-in: stopped, 0 strings unreleased"}));
    EXPECT_FALSE(logHasBlock({"Test plug-in: asked to release a string it did not give"}));
}

// SetUp starts no server here: each test builds and starts its own, and the log is printed only if
// the test failed after a server was made.
class PlugInStartupTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (HasFailure() && mServer)
            std::cerr << "--- server log ---\n" << mServer->rawLog();
    }

    std::unique_ptr<CServerProcess> mServer;
};

TEST_F(PlugInStartupTest, PlugInThatCannotStartEndsWithSeventyEight)
{
    CServerProcess::Config config = plugInConfig();
    config["Zandrel.authenticator.Data.Start"] = "refuse";
    mServer = plugInServer(config);
    mServer->start();
    // 78 is the exit status the server is expected to end with when the authenticator plug-in
    // refuses to start.
    EXPECT_EQ(78, mServer->waitForExit());
    const std::vector<CServerProcess::LogLine> log = mServer->log();
    ASSERT_GE(log.size(), 2u);
    // The plug-in's refusal is the second-last line and the server's error the last, so nothing is
    // logged after the error.
    EXPECT_EQ("Test plug-in: refusing to start", log[log.size() - 2].text);
    EXPECT_EQ("Error", log.back().priority);
    EXPECT_EQ("Zandrel Server: Cannot load Authenticator module: Authenticator Plugin could not "
              "initialize.",
              log.back().text);
}

}  // namespace
