// How the server logs and ends connections: clean and broken closes, overlong frames, shutdown
// with clients connected, and a client that stops reading.

#include "CServerTest.h"

#include <algorithm>

namespace
{

const CTestBytes kPreamble{'h', '\r', '\n'};

class ConnectionTest : public CServerTest
{
protected:
    // The peer address as the server prints it.
    static std::string peerText(CTestClient& client) { return client.socket().address().toString(); }
};

TEST_F(ConnectionTest, PeerClosingBetweenFramesIsReportedGracefully)
{
    auto client = connected();
    const std::string peer = peerText(*client);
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

TEST_F(ConnectionTest, PeerClosingMidFrameIsReportedWithThePendingBytes)
{
    auto client = connected();
    const std::string peer = peerText(*client);
    client->sendRaw(kPreamble);
    ASSERT_GE(server().waitForLine("Connection from " + peer), 0);
    client->close();

    ASSERT_TRUE(waitForBlock({
        "Client disconnected with incomplete packet.  Connectoin Type<ZEVUV>  Client<" + peer +
            ">  Packet<<<<h<0d><0a>>>>>.",
        "Zandrel Server: Client [*], user \"\" has been disconnected non-gracefully by the network layer.",
    }));
    const std::vector<CServerProcess::LogLine> log = server().log();
    const auto critical = std::find_if(log.begin(), log.end(), [](const CServerProcess::LogLine& line) {
        return line.text.rfind("Client disconnected with incomplete packet.", 0) == 0;
    });
    ASSERT_NE(log.end(), critical);
    EXPECT_EQ("Critical", critical->priority);
}

TEST_F(ConnectionTest, FullReceiveAreaWithoutFrameEndEndsTheConnection)
{
    const std::size_t area = 15363;
    auto client = connected();
    const std::string peer = peerText(*client);
    CTestBytes bytes = kPreamble;
    bytes.resize(area + 100, 'x');
    client->sendRaw(bytes);
    EXPECT_TRUE(client->expectClosed());

    const std::string pending = "<<<h<0d><0a>" + std::string(area - kPreamble.size(), 'x') + ">>>";
    EXPECT_TRUE(waitForBlock({
        "Client disconnected with incomplete packet.  Connectoin Type<ZEVUV>  Client<" + peer +
            ">  Packet<" + pending + ">.",
        "Zandrel Server: Client [*], user \"\" has been disconnected non-gracefully by the network layer.",
    }));
}

TEST_F(ConnectionTest, InterruptReportsEveryClientLostBeforeTerminating)
{
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (const char* user : {"anna", "bert", "carl"})
        clients.push_back(loggedIn(user));
    clients.push_back(connected());  // not even a Hello
    ASSERT_GE(server().waitForLine("Connection from " + peerText(*clients.back())), 0);

    ASSERT_EQ(0, server().interrupt());

    const std::vector<std::string> texts = server().logTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("Zandrel Server: terminating.", texts.back());
    std::size_t lost = 0;
    for (const std::string& text : texts)
        if (matches(text, "Zandrel Server: Client [*], user \"*\" has been disconnected non-gracefully by the network layer."))
            ++lost;
    EXPECT_EQ(clients.size(), lost);
    EXPECT_EQ("Zandrel Server: Number of users in session: 0", texts[texts.size() - 4]);
    for (auto& client : clients)
        EXPECT_TRUE(client->expectClosed());
}

// A client that never reads must not hold up the others: they keep receiving everything, and
// the silent client is dropped once its backlog passes the server's bound.
TEST_F(ConnectionTest, ClientThatStopsReadingDoesNotStallTheOthers)
{
    auto silent = loggedIn("silent");
    auto talker = loggedIn("talker");
    auto listener = loggedIn("listener");
    const std::uint32_t silentId = silent->clientId();

    const std::string text(1000, 'c');
    const int burst = 50;
    const int maxChats = 60000;  // far more than the silent client's socket buffers and backlog hold
    int sent = 0;
    int heard = 0;
    bool talkerSawLeave = false;
    bool listenerSawLeave = false;

    // Reads one burst's chats on a client; notes the silent client's leave announcement.
    auto drain = [&](CTestClient& client, int chats, bool& sawLeave, int* counter) {
        int got = 0;
        while (got < chats)
        {
            std::optional<CTestPacket> packet = client.readPacket(std::chrono::seconds(10));
            if (!packet)
                return false;
            if (packet->type == 'C')
            {
                CTestPacketReader r = packet->body();
                if (r.u32() != talker->clientId() || r.u8() != 1 || r.str() != text)
                    return false;
                ++got;
                if (counter)
                    ++*counter;
            }
            else if (packet->type == 'J')
            {
                CTestPacketReader r = packet->body();
                const std::uint8_t action = r.u8();
                if (r.u32() == silentId && action == 3)
                    sawLeave = true;
            }
        }
        return true;
    };

    while (sent < maxChats && !(talkerSawLeave && listenerSawLeave))
    {
        for (int i = 0; i < burst; ++i)
            talker->sendChat(text);
        sent += burst;
        ASSERT_TRUE(drain(*talker, burst, talkerSawLeave, nullptr)) << "after " << sent << " chats";
        ASSERT_TRUE(drain(*listener, burst, listenerSawLeave, &heard)) << "after " << sent << " chats";
    }
    EXPECT_EQ(sent, heard);
    EXPECT_TRUE(talkerSawLeave);
    EXPECT_TRUE(listenerSawLeave);
    EXPECT_TRUE(silent->expectClosed(std::chrono::seconds(10)));
}

}  // namespace
