// What a newcomer is told at login when its connection asks for it as the socket drains: the same
// view as a login told at once, whatever changes between two pulls, and names in creation order.

#include "tests/session/SessionFixture.h"

#include "core/CPacketWriter.h"

#include <algorithm>

using Lines = std::vector<std::string>;

namespace
{
// The packets of a peer's burst after its access answer: the join lines, then the Tokens lines.
struct Burst
{
    Lines joins;
    Lines tokens;
    Lines after;
};

Burst split(const Lines& received)
{
    Burst burst;
    size_t i = 1;  // the access answer
    for (; i < received.size() && received[i].rfind("J ", 0) == 0; ++i)
        burst.joins.push_back(received[i]);
    for (; i < received.size() && received[i].rfind("T ", 0) == 0; ++i)
        burst.tokens.push_back(received[i]);
    burst.after.assign(received.begin() + static_cast<std::ptrdiff_t>(i), received.end());
    return burst;
}
}  // namespace

class LoginBurstTest : public SessionTest
{
protected:
    // A newcomer whose connection pulls its login burst in budgets of so many bytes; its access
    // answer has arrived, the rest waits for pulls.
    Peer& pulledLogin(const std::string& name, size_t budget)
    {
        Peer& peer = connect(name);
        peer.mPullBudget = budget;
        hello(peer, 3);
        peer.take();
        EXPECT_FALSE(login(peer, name, name));
        return peer;
    }

    // Session-wide names: one transient relay per node, each naming a new node.
    void relayNodes(Peer& from, const std::string& prefix, int count)
    {
        for (int i = 0; i < count; ++i)
            event(from, prefix + std::to_string(i), "evt_x", raw(1, {1}));
    }

    // Every reference the peer decoded resolved to a name it had been told.
    static void expectAllResolved(const Peer& peer, const Lines& lines)
    {
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("<undefined"), std::string::npos) << peer.mName << ": " << line;
    }
};

// Between two pulls clients leave and log in, names are added, locks and positions change. The
// newcomer is told the scene as at its login (the leaver included, the later login not), then
// every change as relays, in order; it reads every reference, and ends with the same session-wide
// ids as a client that saw everything happen.
TEST_F(LoginBurstTest, ChangesBetweenPullsReachTheNewcomerAfterItsBurst)
{
    std::vector<Peer*> present = inIdOrder({&loggedIn("A"), &loggedIn("B"), &loggedIn("C")});
    Peer& first = *present[0];
    Peer& watcher = *present[1];
    Peer& leaver = *present[2];  // described last, so it can leave before it is described
    // Enough names of 40 bytes and more for two Tokens packets.
    relayNodes(first, std::string(40, 'n'), 300);
    lock(first, "door", 1, 1);
    forgetAll();

    Peer& newcomer = pulledLogin("N", 1);
    EXPECT_EQ(newcomer.mReceived.size(), 1u) << "only the access answer before the first pull";
    const auto pullOnce = [&](size_t expectedPackets) {
        ASSERT_TRUE(pull(newcomer));
        ASSERT_EQ(newcomer.mReceived.size(), expectedPackets) << "one packet per pull: a budget of one byte";
    };
    pullOnce(2);  // the first join
    EXPECT_TRUE(quit(leaver));
    pullOnce(3);  // the second join
    Peer& later = connect("D");
    hello(later, 3);
    login(later, "D", "D");
    EXPECT_FALSE(avatar(first, {7, 7, 7, 0, 0, 0}));
    pullOnce(4);  // the leaver's join, kept when it left
    pullOnce(5);  // the first Tokens packet
    relayNodes(watcher, "late", 2);
    release(first, "door");
    EXPECT_FALSE(chat(watcher, "hello"));
    drain(newcomer);

    const Burst burst = split(newcomer.take());
    Lines joins;
    for (Peer* p : present)
        joins.push_back("J 1 " + p->mName + " " + p->mName + " " + p->mName + "-avatar 1,2,3 4,5,6");
    EXPECT_EQ(burst.joins, joins);
    ASSERT_EQ(burst.tokens.size(), 2u);
    EXPECT_EQ(burst.tokens.front().substr(0, 6), "T 1:" + std::string(2, 'n'));
    EXPECT_EQ(burst.tokens.back().find("late"), std::string::npos) << "defined by the relays that follow";
    Lines watched = watcher.take();
    ASSERT_FALSE(watched.empty());
    EXPECT_EQ(watched.front(), "*J 1 N N N-avatar 1,2,3 4,5,6");
    watched.erase(watched.begin());
    EXPECT_EQ(burst.after, watched);
    expectAllResolved(newcomer, burst.after);
    EXPECT_EQ(newcomer.mSessionIds, watcher.mSessionIds);
}

// A client that leaves while two newcomers are being told the scene reaches both bursts, from the
// one join the session keeps; a newcomer that logs in after it left is not told of it.
TEST_F(LoginBurstTest, ALeaverIsToldToEveryBurstThatOwesItAndToNoLaterOne)
{
    std::vector<Peer*> present = inIdOrder({&loggedIn("A"), &loggedIn("B"), &loggedIn("C")});
    Peer& leaver = *present[2];  // described last
    forgetAll();
    Peer& first = pulledLogin("N1", 1);
    Peer& second = pulledLogin("N2", 1);
    EXPECT_TRUE(quit(leaver));
    Peer& third = pulledLogin("N3", 1);
    drain(first);
    drain(second);
    drain(third);

    const std::string leaverJoin =
        "J 1 " + leaver.mName + " " + leaver.mName + " " + leaver.mName + "-avatar 1,2,3 4,5,6";
    for (Peer* newcomer : {&first, &second, &third})
    {
        const Lines joins = split(newcomer->take()).joins;
        const bool told = std::find(joins.begin(), joins.end(), leaverJoin) != joins.end();
        EXPECT_EQ(told, newcomer != &third) << newcomer->mName;
    }
}

// A newcomer whose connection ends during its burst: the burst goes with the connection, and
// nothing the session does afterwards reaches for it.
TEST_F(LoginBurstTest, ConnectionThatEndsDuringTheBurstTakesItAlong)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    relayNodes(a, "n", 50);
    Peer& first = pulledLogin("N", 64);
    Peer& second = pulledLogin("M", 64);
    ASSERT_TRUE(pull(first));
    ASSERT_TRUE(pull(second));
    EXPECT_FALSE(lose(first, tJoinLeaveAction::Disappear));
    EXPECT_TRUE(quit(b));  // told to the remaining burst, not to the gone one
    relayNodes(a, "m", 3);
    drain(second);
    const Burst burst = split(second.take());
    EXPECT_EQ(burst.joins.size(), 3u);  // A, B and N, as at the login
    expectAllResolved(second, burst.after);
    EXPECT_EQ(second.mSessionIds, a.mSessionIds);
}

// A session-wide name listed in the order the names entered the dictionary, also when it took a
// lower index that an earlier name had freed.
TEST_F(LoginBurstTest, TokensListNamesInCreationOrder)
{
    Peer& a = loggedIn("A");
    // "gone" binds A's id 1 and enters the dictionary first; the event rebinds id 1 to "Mid",
    // so "gone" leaves with the next packet and frees the lowest index for "Late".
    send(a, tPacketType::Lock, [](CPacketWriter& w) {
        w.writeZeroByte();
        w.writeVarU32(1);
        w.writeString("gone");
        w.writeU8(3);
    });
    send(a, tPacketType::Event, [](CPacketWriter& w) {
        w.writeZeroByte();
        w.writeVarU32(1);
        w.writeString("Mid");
        w.writeZeroByte();
        w.writeVarU32(2);
        w.writeString("evt_v");
        w.writeBytes("\x01\x01", 2);
    });
    event(a, "Late", "evt_v", raw(1, {1}));

    Peer& atOnce = connect("F");
    hello(atOnce, 3);
    atOnce.take();
    login(atOnce, "F", "F");
    EXPECT_EQ(split(atOnce.take()).tokens, Lines{"T 1:Mid 2:v_evt 3:Late"});
    Peer& pulled = pulledLogin("P", 1);
    drain(pulled);
    EXPECT_EQ(split(pulled.take()).tokens, Lines{"T 1:Mid 2:v_evt 3:Late"});
}

// A client that keeps a cache of 16 ids, rebinding them to ever new node names whose state it
// asks: it is never cut off, every reply reads right, and what the server holds for it stays
// bounded, its own ids for the names it was sent included.
TEST_F(LoginBurstTest, SmallIdCacheOverEverNewNamesStaysConnectedAndBounded)
{
    Peer& a = loggedIn("A");
    size_t largest = 0;
    for (int i = 0; i < 30000; ++i)
    {
        const std::string node = "node-" + std::to_string(i) + std::string(40, '.');
        EXPECT_FALSE(send(a, tPacketType::StreamStateRequest, [&](CPacketWriter& w) {
            w.writeZeroByte();
            w.writeVarU32(static_cast<uint32_t>(i % 16 + 1));
            w.writeString(node);
        }));
        ASSERT_EQ(a.take(), Lines{"s " + node + " owner=0"}) << i;
        const CClientInfo* record = mSession.findClient(a.mId);
        ASSERT_NE(record, nullptr);
        largest = std::max(largest, record->mInputAssocs->heldBytes() + record->mOutputAssocs->heldBytes());
    }
    EXPECT_LT(largest, 2 * COutputAssocs::kReclaimAfterBytes);
    EXPECT_LT(a.mOwnIds.size(), 30000u) << "the server gives its ids again";
    EXPECT_TRUE(takeLog().empty());
}
