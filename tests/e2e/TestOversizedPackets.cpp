// Packets the server would build longer than one frame carries: nobody loses the connection over
// a packet that another client sent, and every client's view of a field stays the stored value.

#include "session/CClientIdPool.h"
#include "tests/e2e/CServerTest.h"

#include <cstdio>

namespace
{

// The longest packet one frame carries, header byte included.
constexpr std::size_t kMaxPacket = 10238;

class OversizedPacketsTest : public CServerTest
{
protected:
    // Three logged-in clients that have read each other's join announcements.
    void loginThree()
    {
        for (const char* user : {"anna", "bert", "carl"})
            mClients.push_back(loggedIn(user));
        mClients[0]->waitForPacket('J');
        mClients[0]->waitForPacket('J');
        mClients[1]->waitForPacket('J');
    }

    // The text of a chat relay that the client receives next (other packets are skipped).
    static std::string nextChat(CTestClient& client)
    {
        CTestPacketReader r = client.waitForPacket('C').body();
        r.u32();
        r.u8();
        return r.str();
    }

    // Every field of the node's state as the client is told it, in the replies' order.
    static std::vector<std::pair<std::string, CTestValue>> streamState(CTestClient& client, const std::string& node,
                                                                       std::size_t fields, std::size_t* replies)
    {
        client.requestStreamState(node);
        std::vector<std::pair<std::string, CTestValue>> state;
        *replies = 0;
        do
        {
            const CTestPacket reply = client.waitForPacket('s');
            EXPECT_EQ(node, reply.node);
            EXPECT_LE(reply.bytes.size(), kMaxPacket);
            state.insert(state.end(), reply.fields.begin(), reply.fields.end());
            ++*replies;
        } while (state.size() < fields);
        return state;
    }

    std::string warning(const CTestClient& client, const std::string& rest) const
    {
        return "Zandrel Server: Client [" + formatPronounceable(client.clientId()) + "], " + rest;
    }

    std::vector<std::unique_ptr<CTestClient>> mClients;
};

TEST_F(OversizedPacketsTest, ChatLineTooLongToRelayReachesNobodyAndEveryoneStays)
{
    loginThree();
    CTestClient& anna = *mClients[0];
    // The longest line a client can send: 'c', the type, the text and its NUL fill one frame.
    // Its relay adds the sender's id.
    anna.sendChat(std::string(kMaxPacket - 3, 'x'));
    anna.sendChat("next");
    for (auto& client : mClients)
    {
        EXPECT_EQ("next", nextChat(*client));
        EXPECT_FALSE(client->isClosedByServer());
    }
    EXPECT_GE(server().waitForLine(warning(anna, "chat message of 10242 bytes not relayed: a frame holds at most 10238.")), 0);
    for (const CServerProcess::LogLine& line : server().log())
        EXPECT_EQ(std::string::npos, line.text.find("Cannot send packet")) << line.text;
}

TEST_F(OversizedPacketsTest, NewcomerToAnEightHundredNodeSceneLearnsEveryName)
{
    loginThree();
    CTestClient& anna = *mClients[0];
    const auto nodeName = [](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "SceneNode_Transform_%03d", i);
        return std::string(name);
    };
    const int nodes = 800;
    for (int i = 0; i < nodes; ++i)
        anna.sendEvent(nodeName(i), "set_translation", CTestValue::sfVec3f(1, 2, static_cast<float>(i)));
    for (int i = 0; i < nodes; ++i)
        ASSERT_EQ(nodeName(i), anna.waitForPacket('e').node);

    // The names no longer fit one Tokens packet: they come in several, before anything relayed.
    CTestClient dora;
    dora.connect("127.0.0.1", server().port());
    dora.hello();
    ASSERT_TRUE(dora.login("dora", "dora"));
    std::size_t tokenPackets = 0;
    for (int i = 0; i < 3; ++i)
        dora.expectPacket('J');
    while (std::optional<CTestPacket> packet = dora.readPacket(std::chrono::milliseconds(500)))
    {
        ASSERT_EQ('T', packet->type);
        EXPECT_LE(packet->bytes.size(), kMaxPacket);
        ++tokenPackets;
    }
    EXPECT_GE(tokenPackets, 2u);
    EXPECT_EQ(static_cast<std::size_t>(nodes + 1), dora.tokenIds().sessionWide.size());

    // A later relay on the first and on the last node reads with the ids learnt at login.
    mClients[1]->sendEvent(nodeName(0), "set_translation", CTestValue::sfVec3f(0, 0, 0));
    mClients[1]->sendEvent(nodeName(nodes - 1), "set_translation", CTestValue::sfVec3f(9, 9, 9));
    const CTestPacket first = dora.expectPacket('e');
    EXPECT_EQ(nodeName(0), first.node);
    EXPECT_EQ("translation_changed", first.field);
    EXPECT_EQ(nodeName(nodes - 1), dora.expectPacket('e').node);
    for (auto& client : mClients)
        EXPECT_FALSE(client->isClosedByServer());
}

TEST_F(OversizedPacketsTest, AppendBeyondOneFrameIsRefusedAndEveryStateStaysTheLastRelayed)
{
    loginThree();
    CTestClient& anna = *mClients[0];
    const CTestValue four = CTestValue::mfString(std::vector<std::string>(4, std::string(2000, 'a')));
    anna.sendEvent("Board", "set_lines", four);
    for (auto& client : mClients)
        ASSERT_EQ(four, client->waitForPacket('e').value);

    anna.sendEvent("Board", "append_lines", CTestValue::mfString(std::vector<std::string>(2, std::string(1500, 'b'))));
    // Packets are handled in order: the chat's relay comes first if the append was refused.
    anna.sendChat("after");
    for (auto& client : mClients)
    {
        EXPECT_EQ("after", nextChat(*client));
        std::size_t replies = 0;
        const auto state = streamState(*client, "Board", 1, &replies);
        ASSERT_EQ(1u, state.size());
        EXPECT_EQ("lines_changed", state[0].first);
        EXPECT_EQ(four, state[0].second);
        EXPECT_FALSE(client->isClosedByServer());
    }
    EXPECT_GE(server().waitForLine(warning(anna, "event on node \"Board\" field \"append_lines\" refused: a packet of "
                                                 "11049 bytes does not fit a frame (at most 10238).")),
              0);
}

// Node names whose request fits a frame but whose new-owner announcement (header, the name's
// definition, kind, owner) would not: the request is refused, with its id, and nobody is cut off.
TEST_F(OversizedPacketsTest, EveryLockRequestIsAnsweredAlsoWhenNoAnnouncementCouldBe)
{
    loginThree();
    CTestClient& anna = *mClients[0];
    struct Case
    {
        std::size_t length;
        std::uint8_t answer;  // 5 granted, 4 refused
    };
    std::uint16_t requestId = 40;
    for (const Case& c : {Case{10229, 5}, Case{10230, 4}, Case{10231, 4}})
    {
        const std::string node(c.length, 'g');
        anna.requestLock(node, true, ++requestId);
        const CTestPacket answer = anna.waitForPacket('L');
        EXPECT_EQ(node, answer.node);
        EXPECT_EQ(c.answer, answer.lockKind) << c.length;
        EXPECT_EQ(requestId, answer.requestId);
        if (c.answer == 5)
        {
            EXPECT_EQ(anna.clientId(), anna.waitForPacket('L').owner);
            continue;
        }
        // The refusal's line is cut long before its request id.
        const std::string announcement = std::to_string(c.length + 9);
        EXPECT_TRUE(waitForBlock({warning(anna, "lock request refused: an announcement of " + announcement +
                                                    " bytes does not fit a frame (at most 10238)."),
                                  "Refusing lock on ggg*"}));
    }
    anna.sendChat("after");
    for (auto& client : mClients)
    {
        EXPECT_EQ("after", nextChat(*client));
        EXPECT_FALSE(client->isClosedByServer());
    }
}

// A transient event has no state reply to fit: only its relay, as written now, must fit a frame.
TEST_F(OversizedPacketsTest, TransientEventIsRefusedOnlyWhenItsRelayDoesNotFit)
{
    loginThree();
    CTestClient& anna = *mClients[0];
    // "Bell" and "ring_evt" get their session-wide ids; "Quiet" only an id of anna's own.
    anna.sendEvent("Bell", "evt_ring", CTestValue::sfString("ding"));
    for (auto& client : mClients)
        EXPECT_EQ("ding", client->waitForPacket('e').value.asString());
    anna.requestStreamState("Quiet");
    anna.waitForPacket('s');
    // Header, the two ids, the value's type, text and NUL: exactly a frame.
    anna.sendEvent("Bell", "evt_ring", CTestValue::sfString(std::string(kMaxPacket - 5, 'r')));
    // Its request names the node by id, but the relay must define "Quiet": one byte too long.
    anna.sendEvent("Quiet", "evt_ring", CTestValue::sfString(std::string(kMaxPacket - 5 - 7 + 1, 'q')));
    anna.sendChat("after");
    for (auto& client : mClients)
    {
        const CTestPacket relay = client->expectPacket('e');
        EXPECT_EQ(kMaxPacket, relay.bytes.size());
        EXPECT_EQ("Bell", relay.node);
        EXPECT_EQ('C', client->expectPacket('C').type) << "nothing else before the chat line";
        EXPECT_FALSE(client->isClosedByServer());
    }
    EXPECT_GE(server().waitForLine(warning(anna, "event on node \"Quiet\" field \"evt_ring\" refused: a packet of "
                                                 "10239 bytes does not fit a frame (at most 10238).")),
              0);
}

TEST_F(OversizedPacketsTest, NodeWhoseFieldsOutgrowOneFrameComesWholeInSeveralReplies)
{
    loginThree();
    CTestClient& anna = *mClients[0];
    const char* const fields[] = {"f", "e", "d", "c", "b", "a"};
    for (const char* field : fields)
        anna.sendEvent("Shelf", std::string("set_") + field, CTestValue::sfString(std::string(3000, field[0])));
    for (std::size_t i = 0; i < std::size(fields); ++i)
        anna.waitForPacket('e');

    std::size_t replies = 0;
    const auto state = streamState(*mClients[2], "Shelf", std::size(fields), &replies);
    EXPECT_GE(replies, 2u);
    ASSERT_EQ(std::size(fields), state.size());
    for (std::size_t i = 0; i < state.size(); ++i)
    {
        const std::string name(1, static_cast<char>('a' + i));
        EXPECT_EQ(name + "_changed", state[i].first);
        EXPECT_EQ(CTestValue::sfString(std::string(3000, name[0])), state[i].second);
    }
}

}  // namespace
