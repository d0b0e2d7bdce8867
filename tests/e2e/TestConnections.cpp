// How the server logs and ends connections: clean and broken closes, overlong frames, shutdown
// with clients connected, and a client that stops reading.

#include "session/CClientIdPool.h"
#include "tests/e2e/CServerTest.h"

#include <algorithm>

namespace
{

// Three raw bytes that open a frame without ending it, so the server holds them as pending bytes;
// the log shows them as "h<0d><0a>".
const CTestBytes kPreamble{'h', '\r', '\n'};

// Builds the log blocks the tests expect. A "*" in a line stands for a value the test does not
// know, such as the id of a client that never logged in.
class ConnectionTest : public CServerTest
{
protected:
    // The peer address as the server prints it.
    static std::string peerText(CTestClient& client) { return client.socket().address().toString(); }

    // How the log shows pending bytes: bracketed, with control bytes in hexadecimal ("<0d>").
    static std::string dump(const std::string& shown) { return "<<<" + shown + ">>>"; }

    // The block of a connection that ended with these bytes of an unfinished frame pending.
    static std::vector<std::string> lostBlock(const std::string& peer, const std::string& pending)
    {
        // Line order for a client that never logged in: the critical incomplete-packet line, the
        // non-graceful disconnect with an empty user, the lock release, a count of 0, the
        // disconnect notice, and "--" closing the block.
        return {
            "Client disconnected with incomplete packet.  Connectoin Type<ZEVUV>  Client<" + peer +
                ">  Packet<" + pending + ">.",
            "Zandrel Server: Client [*], user \"\" has been disconnected non-gracefully by the network layer.",
            "Releasing locks for client [*] (*): <client did not own locks.>",
            "Zandrel Server: Number of users in session: 0",
            "Disconnecting " + peer,
            "--",
        };
    }

    // The block of a client that the server found gone (the user count left is not checked).
    static std::vector<std::string> lostBlock(const CTestClient& client, const std::string& user,
                                              const std::string& peer)
    {
        // The log brackets the pronounceable form of the id, while the lock line also gives the
        // plain number in parentheses.
        const std::string id = formatPronounceable(client.clientId());
        // Other clients may still be in the session when this block is logged, so the count is a
        // wildcard.
        return {
            "Zandrel Server: Client [" + id + "], user \"" + user +
                "\" has been disconnected non-gracefully by the network layer.",
            "Releasing locks for client [" + id + "] (" + std::to_string(client.clientId()) +
                "): <client did not own locks.>",
            "Zandrel Server: Number of users in session: *",
            "Disconnecting " + peer,
            "--",
        };
    }
};

// A close with no bytes pending is a graceful leave, and nothing in the whole log, start-up
// included, rises above Information.
TEST_F(ConnectionTest, PeerClosingBetweenFramesIsReportedGracefully)
{
    auto client = connected();
    const std::string peer = peerText(*client);
    // Waiting for the accept notice puts the close after it, so the expected block can begin at
    // that notice.
    ASSERT_GE(server().waitForLine("Connection from " + peer), 0);
    client->close();

    // The first connection notice closes the block that the start-up opened.
    ASSERT_TRUE(waitForBlock({
        "Zandrel Server: ready for requests...",
        "",
        "Connection from " + peer,
        "Zandrel Server: Client [*], user \"\" has been disconnected gracefully by the network layer.",
        "Releasing locks for client [*] (*): <client did not own locks.>",
        "Zandrel Server: Number of users in session: 0",
        "Disconnecting " + peer,
        "--",
    }));
    for (const CServerProcess::LogLine& line : server().log())
        EXPECT_EQ("Information", line.priority) << line.text;
}

// Sends the preamble before closing, so the server still holds those three bytes when the peer
// goes.
TEST_F(ConnectionTest, PeerClosingMidFrameIsReportedWithThePendingBytes)
{
    auto client = connected();
    const std::string peer = peerText(*client);
    client->sendRaw(kPreamble);
    ASSERT_GE(server().waitForLine("Connection from " + peer), 0);
    client->close();

    // dump("h<0d><0a>") gives "<<<h<0d><0a>>>>", which completes the Packet<...> field of the
    // critical line.
    ASSERT_TRUE(waitForBlock(lostBlock(peer, dump("h<0d><0a>"))));
    const std::vector<CServerProcess::LogLine> log = server().log();
    // rfind(prefix, 0) == 0 is a starts-with test, because the rest of that line holds the peer
    // and the bytes.
    const auto critical = std::find_if(log.begin(), log.end(), [](const CServerProcess::LogLine& line) {
        return line.text.rfind("Client disconnected with incomplete packet.", 0) == 0;
    });
    ASSERT_NE(log.end(), critical);
    // Only this first line of the block is Critical; the priority is read from the parsed log
    // line, not from its text.
    EXPECT_EQ("Critical", critical->priority);
}

TEST_F(ConnectionTest, FullReceiveAreaWithoutFrameEndEndsTheConnection)
{
    // Worked numbers: 15363 + 100 = 15463 bytes are sent. The server keeps 15363 of them, the
    // preamble plus 15360 'x', and then ends the connection itself.
    const std::size_t area = 15363;
    auto client = connected();
    const std::string peer = peerText(*client);
    CTestBytes bytes = kPreamble;
    // resize keeps the three preamble bytes and fills the rest with 'x', so no frame end ever
    // arrives.
    bytes.resize(area + 100, 'x');
    client->sendRaw(bytes);
    // Here the server closes, not the client, so the test waits for the close before it checks the
    // log.
    EXPECT_TRUE(client->expectClosed());

    EXPECT_TRUE(waitForBlock(lostBlock(peer, dump("h<0d><0a>" + std::string(area - kPreamble.size(), 'x')))));
}

TEST_F(ConnectionTest, InterruptReportsEveryClientLostBeforeTerminating)
{
    const std::vector<std::string> users{"anna", "bert", "carl"};
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (const std::string& user : users)
        clients.push_back(loggedIn(user));
    // This client never sends a Hello, so its block shows an empty user and a wildcard id.
    clients.push_back(connected());  // not even a Hello
    const std::string silentPeer = peerText(*clients.back());
    ASSERT_GE(server().waitForLine("Connection from " + silentPeer), 0);

    ASSERT_EQ(0, server().interrupt());

    // Each logged-in client has its own block, with its own id, user and peer.
    for (std::size_t i = 0; i < users.size(); ++i)
        EXPECT_TRUE(logHasBlock(lostBlock(*clients[i], users[i], peerText(*clients[i])))) << users[i];
    EXPECT_TRUE(logHasBlock({
        "Zandrel Server: Client [*], user \"\" has been disconnected non-gracefully by the network layer.",
        "Releasing locks for client [*] (*): <client did not own locks.>",
        "Zandrel Server: Number of users in session: *",
        "Disconnecting " + silentPeer,
        "--",
    }));
    // Counts every non-graceful line for any user. With four clients it must be exactly 4, so each
    // client is reported once and none twice.
    std::size_t lost = 0;
    for (const std::string& text : server().logTexts())
        if (matches(text, "Zandrel Server: Client [*], user \"*\" has been disconnected non-gracefully by the network layer."))
            ++lost;
    EXPECT_EQ(clients.size(), lost);
    // Only when the last client is gone does the network thread end.
    const std::vector<std::string> texts = server().logTexts();
    // Needs at least four lines before indexing from the end: the final count of 0, the last
    // disconnect, "--", and then termination.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ("Zandrel Server: Number of users in session: 0", texts[texts.size() - 4]);
    EXPECT_TRUE(matches(texts[texts.size() - 3], "Disconnecting *"));
    EXPECT_EQ("--", texts[texts.size() - 2]);
    EXPECT_EQ("Zandrel Server: terminating.", texts.back());
    for (auto& client : clients)
        EXPECT_TRUE(client->expectClosed());
}

}  // namespace
