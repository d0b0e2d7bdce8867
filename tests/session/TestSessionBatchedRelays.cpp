// Avatar position relays sent together at the network's pass end: each client gets what it
// would have got from relays sent one by one, in the same order, and nothing meant for others.

#include "tests/session/SessionFixture.h"

#include <string>
#include <utility>

using Lines = std::vector<std::string>;

class BatchedRelaysTest : public SessionTest
{
protected:
    BatchedRelaysTest() { mSession.batchPositionRelays(true); }
};

TEST_F(BatchedRelaysTest, PositionsWaitForThePassEndOrTheNextSendAndKeepEachClientsOrder)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    const size_t relaysBefore = mRelays.size();
    EXPECT_FALSE(avatar(a, {1, 1, 1, 0, 0, 0}));
    EXPECT_FALSE(avatar(b, {2, 2, 2, 0, 0, 0}));
    EXPECT_FALSE(avatar(a, {3, 3, 3, 0, 0, 0}));
    EXPECT_EQ(mSession.findClient(a.mId)->mPosition.mX, 3.0f);  // the state is set at once
    EXPECT_TRUE(b.take().empty());
    EXPECT_TRUE(c.take().empty());

    // A chat is sent behind them, to everybody, the sender of a position too.
    EXPECT_FALSE(chat(c, "hi"));
    EXPECT_EQ(a.take(), (Lines{"*P B 2,2,2 0,0,0", "*C C 1 hi"}));
    EXPECT_EQ(b.take(), (Lines{"*P A 1,1,1 0,0,0", "*P A 3,3,3 0,0,0", "*C C 1 hi"}));
    EXPECT_EQ(c.take(), (Lines{"*P A 1,1,1 0,0,0", "*P B 2,2,2 0,0,0", "*P A 3,3,3 0,0,0", "*C C 1 hi"}));
    // One relay per position, each to all but its sender, then the chat.
    ASSERT_EQ(mRelays.size(), relaysBefore + 4);
    const auto ids = [](std::vector<Peer*> peers) {
        std::vector<uint32_t> inOrder;
        for (Peer* peer : inIdOrder(std::move(peers)))
            inOrder.push_back(peer->mId);
        return inOrder;
    };
    EXPECT_EQ(mRelays[relaysBefore], ids({&b, &c}));
    EXPECT_EQ(mRelays[relaysBefore + 1], ids({&a, &c}));

    // The pass end sends what waits; with nothing waiting it sends nothing.
    EXPECT_FALSE(avatar(b, {4, 4, 4, 0, 0, 0}));
    mSession.sendBatchedRelays();
    EXPECT_EQ(a.take(), Lines{"*P B 4,4,4 0,0,0"});
    EXPECT_EQ(c.take(), Lines{"*P B 4,4,4 0,0,0"});
    EXPECT_TRUE(b.take().empty());
    mSession.sendBatchedRelays();
    EXPECT_TRUE(a.take().empty());
}

TEST_F(BatchedRelaysTest, ALoginOrALeaveSendsWhatWaitsToThoseItWasMeantFor)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = connect("C");
    hello(c, 3);
    c.take();
    EXPECT_FALSE(avatar(a, {1, 2, 3, 4, 5, 6}));
    // A newcomer does not get a relay from before its login; B gets it before the join.
    EXPECT_FALSE(login(c, "C", "C"));
    const Lines toB = b.take();
    ASSERT_EQ(toB.size(), 2u);
    EXPECT_EQ(toB[0], "*P A 1,2,3 4,5,6");
    EXPECT_EQ(toB[1].substr(0, 5), "*J 1 ");
    for (const std::string& line : c.take())
        EXPECT_NE(line.substr(0, 3), "*P ") << line;

    // A leaver's last relay still reaches the others, before its leave.
    EXPECT_FALSE(avatar(a, {7, 8, 9, 0, 0, 0}));
    EXPECT_FALSE(lose(a, tJoinLeaveAction::Leave));
    const Lines toC = c.take();
    ASSERT_EQ(toC.size(), 2u);
    EXPECT_EQ(toC[0], "*P A 7,8,9 0,0,0");
    EXPECT_EQ(toC[1].substr(0, 3), "*J ");  // the leave
}

TEST_F(BatchedRelaysTest, AFailedSendAtThePassEndRemovesItsClientThere)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    b.mFailSends = true;
    EXPECT_FALSE(avatar(a, {1, 2, 3, 4, 5, 6}));
    takeLog();
    mSession.sendBatchedRelays();
    EXPECT_EQ(mSession.findClient(b.mId), nullptr);
    const Lines toC = c.take();
    ASSERT_EQ(toC.size(), 2u);
    EXPECT_EQ(toC[0], "*P A 1,2,3 4,5,6");
    EXPECT_EQ(toC[1].substr(0, 3), "*J ");  // the leave
    EXPECT_FALSE(takeLog().empty());  // the user count, in the pass end's own block
}

TEST_F(BatchedRelaysTest, ALongRunOfPositionsDoesNotAllWait)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    constexpr int kPositions = 1000;
    for (int i = 0; i < kPositions; ++i)
        EXPECT_FALSE(avatar(a, {static_cast<float>(i), 0, 0, 0, 0, 0}));
    // Some go before the pass end: a client's frames of one batch stay a small burst.
    const size_t before = b.take().size();
    EXPECT_GT(before, 0u);
    mSession.sendBatchedRelays();
    const Lines after = b.take();
    ASSERT_EQ(before + after.size(), static_cast<size_t>(kPositions));
    EXPECT_EQ(after.back(), "*P A 999,0,0 0,0,0");
}
