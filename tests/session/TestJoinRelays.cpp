// Newcomers' joins to clients whose output is behind: held as ranges that the connection pulls,
// they reach every client in the same order, among the same packets, as relays sent at once, and
// the session keeps each join only while a range still owes it.

#include "tests/session/SessionFixture.h"

#include "session/CJoinRelays.h"

#include <algorithm>
#include <string>

using Lines = std::vector<std::string>;

class JoinRelaysTest : public SessionTest
{
protected:
    // Connected, Hello, logged in; what it and the others received is kept.
    Peer& arrive(const std::string& name, const std::string& user)
    {
        Peer& peer = connect(name);
        hello(peer, 3);
        EXPECT_FALSE(login(peer, user, user));
        return peer;
    }
    Peer& arrive(const std::string& name) { return arrive(name, name); }

    size_t kept() const { return mSession.joinRelays().kept(); }
};

// Logins, a chat line, a position and a leave between them, and pulls while ranges grow: the
// client that pulls gets what the client that keeps up gets, whatever its pull budget.
TEST_F(JoinRelaysTest, AClientThatIsBehindGetsTheJoinsAmongTheOtherPacketsInOrder)
{
    for (const size_t budget : {size_t{1}, size_t{100}, size_t{1} << 20})
    {
        SCOPED_TRACE(budget);
        const std::string round = std::to_string(budget) + "-";
        Peer& keepsUp = loggedIn(round + "K");
        Peer& behind = loggedIn(round + "W");
        behind.mPullBudget = budget;

        Peer& first = arrive(round + "N1");
        arrive(round + "N2");
        EXPECT_FALSE(chat(first, "hi"));
        Peer& third = arrive(round + "N3");
        pull(behind);  // a range under way while the next joins extend it
        arrive(round + "N4");
        EXPECT_FALSE(avatar(third, {1, 1, 1, 0, 0, 0}));
        EXPECT_TRUE(quit(first));
        arrive(round + "N5");
        EXPECT_GT(kept(), 0u);

        drain(behind);
        const Lines expected = keepsUp.take();
        EXPECT_EQ(expected.size(), 8u) << "five joins, the chat line, the position and the leave";
        EXPECT_EQ(behind.take(), expected);
        EXPECT_EQ(kept(), 0u) << "no range owes a join any more";

        // Gone before a range was pulled: the joins it owed are released with it.
        behind.mPullBudget = 0;
        Peer& stuck = loggedIn(round + "S");
        stuck.mPullBudget = budget;
        arrive(round + "N6");
        EXPECT_EQ(kept(), 1u);
        EXPECT_FALSE(lose(stuck, tJoinLeaveAction::Disappear));
        EXPECT_EQ(kept(), 0u);
        for (Peer* peer : {&keepsUp, &behind, &third})
            quit(*peer);
        forgetAll();
    }
}

// The clients that keep up get a newcomer's join in one relay, whatever place the others have
// among them; the others get it from their ranges.
TEST_F(JoinRelaysTest, TheJoinGoesToThoseThatKeepUpInOneRelay)
{
    Peer& first = loggedIn("K1");
    Peer& behind = loggedIn("W");
    Peer& last = loggedIn("K2");
    behind.mPullBudget = 100;
    mRelays.clear();
    arrive("N");
    std::vector<uint32_t> keepUp{first.mId, last.mId};
    std::sort(keepUp.begin(), keepUp.end());
    EXPECT_EQ(mRelays, std::vector<std::vector<uint32_t>>{keepUp});
    drain(behind);
    const Lines joined = first.take();
    EXPECT_EQ(joined.size(), 1u);
    EXPECT_EQ(last.take(), joined);
    EXPECT_EQ(behind.take(), joined);
}

// A client that reads nothing, with a leave after every join: its ranges stop growing at what they
// may owe, and the joins after
// that are sent at once, where the bound for a reader that falls behind counts them. What it
// gets when it reads again is still every join, in order.
TEST_F(JoinRelaysTest, ARangeOwesAtMostItsLimitAndLaterJoinsAreSentAtOnce)
{
    Peer& stuck = loggedIn("W");
    stuck.mPullBudget = 1 << 20;
    const std::string longName(5000, 'n');
    const size_t joinSize = 33 + 2 * (longName.size() + 3) + 7;  // both names, "-avatar" on one
    const size_t inRange = CJoinRelays::kMaxOwed / joinSize;
    const size_t logins = inRange + 10;
    for (size_t i = 0; i < logins; ++i)
    {
        Peer& newcomer = arrive("N" + std::to_string(i), longName + std::to_string(100 + i));
        lose(newcomer, tJoinLeaveAction::Disappear);  // keeps the bursts of the next ones short
        forgetAll();
    }
    EXPECT_LE(kept(), inRange + 1) << "joins beyond the range are not kept";

    drain(stuck);
    const Lines got = stuck.take();
    ASSERT_EQ(got.size(), 2 * logins) << "every join and leave";
    for (size_t i = 0; i < logins; ++i)
        EXPECT_NE(got[2 * i].find(longName + std::to_string(100 + i)), std::string::npos) << i;
    EXPECT_EQ(kept(), 0u);
}
