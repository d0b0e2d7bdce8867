#pragma once

#include "tests/client/CTestClient.h"
#include "tests/e2e/CServerProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// A client of the server that has said Hello and logged in as the user (password = user name);
// a refused login is a test failure.
std::unique_ptr<CTestClient> loggedInTo(CServerProcess& server, const std::string& user);

// A test with one running server on a loopback port, started before the test and interrupted
// after it (when the test has not ended it already). Shows the server's log when the test fails.
class CServerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    CServerProcess& server() { return *mServer; }
    // A client that has said Hello and logged in as the user (password = user name).
    std::unique_ptr<CTestClient> loggedIn(const std::string& user);
    // A client connected and nothing sent.
    std::unique_ptr<CTestClient> connected();

    // Whether the log holds, from line `from` on, these lines in a row; '*' in an expected
    // line stands for any text.
    bool logHasBlock(const std::vector<std::string>& block, std::size_t from = 0) const;
    // Waits until the log holds the block (see logHasBlock).
    bool waitForBlock(const std::vector<std::string>& block);

    static bool matches(const std::string& text, const std::string& pattern);

    std::unique_ptr<CServerProcess> mServer;
};
