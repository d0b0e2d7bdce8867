// The protocol as clients see it through the real server: Hello, login, presence, chat, avatar
// positions, events with stream state, and locks.

#include "session/CClientIdPool.h"
#include "tests/e2e/CServerTest.h"

#include <algorithm>

namespace
{

class SessionTest : public CServerTest
{
protected:
    // The log's length once the login of the second of two clients has closed its block.
    std::size_t logSizeAfterTwoLogins()
    {
        EXPECT_TRUE(waitForBlock({"Zandrel Server: Number of users in session: 2", "--"}));
        return server().logTexts().size();
    }

    // Whether nothing was logged from line `from` on before the lock request sent now: packets
    // are handled in order, so whatever the earlier ones logged, separators included, comes first.
    bool loggedNothingSince(std::size_t from, CTestClient& client)
    {
        client.requestLock("Marker", true, 99);
        const std::string line = "Granting lock on Marker for client [" + formatPronounceable(client.clientId()) +
                                 "] (" + std::to_string(client.clientId()) + ").  (request id is 99.)";
        return server().waitForLine(line, from) == static_cast<int>(from);
    }
};

// The join form of JoinLeaveD: action, client id, user name, avatar URL, position, orientation.
struct Join
{
    std::uint8_t action;
    std::uint32_t id;
    std::string user;
    std::string avatar;
    CTestVec3 position;
};

Join readJoin(const CTestPacket& packet)
{
    CTestPacketReader r = packet.body();
    Join join;
    join.action = r.u8();
    join.id = r.u32();
    join.user = r.str();
    join.avatar = r.str();
    join.position = r.vec3();
    r.vec3();
    EXPECT_EQ(0, r.u8());
    return join;
}

TEST_F(SessionTest, HelloAndLoginAnswerAndLog)
{
    auto client = connected();
    EXPECT_EQ(3, client->hello(7));
    EXPECT_FALSE(client->login("alice", "wrong"));
    ASSERT_TRUE(client->login("alice", "alice"));
    EXPECT_NE(0u, client->clientId());
    EXPECT_EQ("alice", client->userName());
    EXPECT_EQ("alice-avatar", client->avatarUrl());

    // The Hello logs nothing of its own; being the first notification, it closes the start-up block.
    const std::string id = formatPronounceable(client->clientId());
    EXPECT_TRUE(waitForBlock({
        "Zandrel Server: ready for requests...",
        "",
        "Connection from " + client->socket().address().toString(),
        "--",
        "Zandrel Server: Client [" + id + "], log-in as \"alice\" failed.",
        "Zandrel Server: Refused log-in from 127.0.0.1 as \"alice\".",
        "--",
        "Zandrel Server: Client [" + id + "], log-in as \"alice\" accepted.",
        "Zandrel Server: Number of users in session: 1",
        "--",
    }));
}

TEST_F(SessionTest, NewcomerLearnsOfEveryoneAndEveryoneOfTheNewcomer)
{
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    auto waiting = connected();  // connected, never logged in: neither told nor described
    waiting->hello();

    const Join annaHearsBert = readJoin(anna->expectPacket('J'));
    EXPECT_EQ(1, annaHearsBert.action);
    EXPECT_EQ(bert->clientId(), annaHearsBert.id);
    EXPECT_EQ("bert", annaHearsBert.user);
    const Join bertLearnsAnna = readJoin(bert->expectPacket('J'));
    EXPECT_EQ(anna->clientId(), bertLearnsAnna.id);
    EXPECT_EQ("anna-avatar", bertLearnsAnna.avatar);

    auto carl = connected();
    carl->hello();
    ASSERT_TRUE(carl->login("carl", "carl", "", {1, 2, 3}));
    // The others in ascending client id order.
    std::vector<std::uint32_t> described;
    for (int i = 0; i < 2; ++i)
    {
        const CTestPacket packet = carl->expectPacket('J');
        EXPECT_FALSE(packet.sessionWide);
        described.push_back(readJoin(packet).id);
    }
    EXPECT_EQ((std::vector<std::uint32_t>{std::min(anna->clientId(), bert->clientId()),
                                          std::max(anna->clientId(), bert->clientId())}),
              described);

    for (CTestClient* other : {anna.get(), bert.get()})
    {
        const CTestPacket packet = other->expectPacket('J');
        EXPECT_TRUE(packet.sessionWide);
        const Join join = readJoin(packet);
        EXPECT_EQ(carl->clientId(), join.id);
        EXPECT_EQ((CTestVec3{1, 2, 3}), join.position);
    }
    EXPECT_FALSE(waiting->readPacket(std::chrono::milliseconds(200)));
}

TEST_F(SessionTest, ChatReachesEveryoneAndAvatarPositionsTheOthers)
{
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    anna->expectPacket('J');
    bert->expectPacket('J');
    const std::size_t quietFrom = logSizeAfterTwoLogins();

    bert->sendAvatar({1, 2, 3}, {0, 1, 0});
    const CTestPacket position = anna->expectPacket('P');
    CTestPacketReader p = position.body();
    EXPECT_EQ(bert->clientId(), p.u32());
    EXPECT_EQ((CTestVec3{1, 2, 3}), p.vec3());
    EXPECT_EQ((CTestVec3{0, 1, 0}), p.vec3());
    EXPECT_EQ(0u, p.u32());

    // The sender hears its own chat; bert's next packet is the chat, not his own position.
    anna->sendChat("hello");
    for (CTestClient* client : {anna.get(), bert.get()})
    {
        const CTestPacket chat = client->expectPacket('C');
        CTestPacketReader c = chat.body();
        EXPECT_EQ(anna->clientId(), c.u32());
        EXPECT_EQ(1, c.u8());
        EXPECT_EQ("hello", c.str());
    }
    EXPECT_TRUE(loggedNothingSince(quietFrom, *anna));
}

TEST_F(SessionTest, EventsChangeStateThatStreamStateRequestsReport)
{
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    anna->expectPacket('J');
    bert->expectPacket('J');
    const std::size_t quietFrom = logSizeAfterTwoLogins();

    const CTestValue size = CTestValue::sfVec3f(1, 2, 3);
    anna->sendEvent("Box", "set_size", size);
    anna->sendEvent("Box", "evt_click", CTestValue::sfBool(true));
    anna->sendEvent("Box", "setsize", size);  // no action: dropped without a trace
    for (CTestClient* client : {anna.get(), bert.get()})
    {
        const CTestPacket changed = client->expectPacket('e');
        EXPECT_EQ("Box", changed.node);
        EXPECT_EQ("size_changed", changed.field);
        EXPECT_EQ(size, changed.value);
        const CTestPacket transient = client->expectPacket('e');
        EXPECT_EQ("click_evt", transient.field);
        EXPECT_EQ(CTestValue::sfBool(true), transient.value);
    }

    bert->requestStreamState("Box");
    const CTestPacket state = bert->expectPacket('s');
    EXPECT_EQ("Box", state.node);
    EXPECT_EQ(0u, state.owner);
    ASSERT_EQ(1u, state.fields.size());
    EXPECT_EQ("size_changed", state.fields[0].first);
    EXPECT_EQ(size, state.fields[0].second);
    // Events, dropped ones included, and stream-state requests log nothing.
    EXPECT_TRUE(loggedNothingSince(quietFrom, *bert));

    // A late newcomer resolves relayed token ids through the Tokens packet.
    auto carl = loggedIn("carl");
    carl->waitForPacket('T');
    anna->sendEvent("Box", "set_size", CTestValue::sfVec3f(4, 5, 6));
    const CTestPacket seen = carl->waitForPacket('e');
    EXPECT_EQ("Box", seen.node);
    EXPECT_EQ("size_changed", seen.field);
}

// The session-wide names reach a newcomer in the order they entered the dictionary, also when a
// later name took the place of one that had gone.
TEST_F(SessionTest, NewcomerIsToldTheNamesInTheOrderTheyCame)
{
    auto anna = loggedIn("anna");
    // "gone" comes first, under anna's id 1 (a release of a lock nobody holds). Rebinding id 1 to
    // "Mid" lets it go, and "Late", which comes last, takes its place in the dictionary.
    anna->sendPacket(anna->packet('L').u8(0).varU32(1).str("gone").u8(3));
    anna->sendPacket(anna->packet('e').u8(0).varU32(1).str("Mid").u8(0).varU32(2).str("evt_v").value(
        CTestValue::sfBool(true)));
    anna->sendPacket(anna->packet('e').u8(0).varU32(3).str("Late").varU32(2).value(CTestValue::sfBool(false)));
    EXPECT_EQ("Mid", anna->waitForPacket('e').node);
    EXPECT_EQ("Late", anna->waitForPacket('e').node);

    auto bert = loggedIn("bert");
    bert->expectPacket('J');
    EXPECT_EQ(bert->expectPacket('T').nodes, (std::vector<std::string>{"Mid", "v_evt", "Late"}));
    EXPECT_EQ(bert->tokenIds().sessionWide,
              (std::map<std::uint32_t, std::string>{{1, "Mid"}, {2, "v_evt"}, {3, "Late"}}));
}

TEST_F(SessionTest, LocksGrantRefuseAndGuardEvents)
{
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    anna->expectPacket('J');
    bert->expectPacket('J');

    anna->requestLock("Box", true, 7);
    const CTestPacket granted = anna->expectPacket('L');
    EXPECT_EQ(5, granted.lockKind);
    EXPECT_EQ(7, granted.requestId);
    for (CTestClient* client : {anna.get(), bert.get()})
    {
        const CTestPacket owner = client->expectPacket('L');
        EXPECT_EQ(6, owner.lockKind);
        EXPECT_EQ("Box", owner.node);
        EXPECT_EQ(anna->clientId(), owner.owner);
    }

    bert->requestLock("Box", false, 8);
    const CTestPacket refused = bert->expectPacket('L');
    EXPECT_EQ(4, refused.lockKind);
    EXPECT_EQ(8, refused.requestId);

    // Bert's event on the locked node is dropped; anna's passes.
    bert->sendEvent("Box", "set_size", CTestValue::sfVec3f(9, 9, 9));
    anna->sendEvent("Box", "set_size", CTestValue::sfVec3f(1, 1, 1));
    EXPECT_EQ(CTestValue::sfVec3f(1, 1, 1), bert->expectPacket('e').value);

    bert->requestStreamState("Box");
    EXPECT_EQ(anna->clientId(), bert->expectPacket('s').owner);

    anna->releaseLock("Box");
    EXPECT_EQ(0u, bert->expectPacket('L').owner);

    // Each client as its id text and its id in decimal.
    const auto named = [](const CTestClient& client) {
        return "client [" + formatPronounceable(client.clientId()) + "] (" + std::to_string(client.clientId()) + ")";
    };
    EXPECT_TRUE(waitForBlock({"Granting lock on Box for " + named(*anna) + ".  (request id is 7.)", "--"}));
    EXPECT_TRUE(waitForBlock({"Refusing lock on Box for " + named(*bert) + ".  (request id is 8.)", "--"}));
    EXPECT_TRUE(waitForBlock({"Releasing lock on Box for " + named(*anna) + " succeeded.", "--"}));
}

TEST_F(SessionTest, ManyClientsHearEachOther)
{
    const int count = 12;
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(loggedIn("user" + std::to_string(i)));
    for (int i = 0; i < count; ++i)
        clients[i]->sendChat("from " + std::to_string(i));

    for (auto& client : clients)
    {
        std::vector<std::string> heard;
        for (int i = 0; i < count; ++i)
        {
            const CTestPacket chat = client->waitForPacket('C');
            CTestPacketReader r = chat.body();
            r.u32();
            r.u8();
            heard.push_back(r.str());
        }
        std::sort(heard.begin(), heard.end());
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i)
            expected.push_back("from " + std::to_string(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, heard);
    }
    EXPECT_TRUE(waitForBlock({"Zandrel Server: Number of users in session: 12"}));
}

}  // namespace
