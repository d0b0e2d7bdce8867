// The lock protocol: requests, answers, new-owner announcements, releases and their log lines.

#include "tests/session/SessionFixture.h"

#include "session/INetworkConnection.h"

#include <set>

using Lines = std::vector<std::string>;

namespace
{
constexpr uint8_t kStrong = 1;
constexpr uint8_t kWeak = 2;
}  // namespace

class SessionLockTest : public SessionTest
{
protected:
    std::string granting(const Peer& p, const std::string& node, int requestId, bool granted)
    {
        return std::string("I ") + (granted ? "Granting" : "Refusing") + " lock on " + node +
               " for client " + idText(p) + " (" + idNumber(p) + ").  (request id is " +
               std::to_string(requestId) + ".)";
    }
    std::string releasing(const Peer& p, const std::string& node, bool released)
    {
        return "I Releasing lock on " + node + " for client " + idText(p) + " (" + idNumber(p) +
               ") " + (released ? "succeeded" : "failed.") + ".";
    }
};

TEST_F(SessionLockTest, StrongLockRefusesOthersAndIsGivenUpByItsHolder)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");

    EXPECT_FALSE(lock(a, "door", kStrong, 7));
    // The line first, then the answer, then the announcement in id order.
    Lines timeline{"log " + granting(a, "door", 7, true), "A < L door 5 #7"};
    for (const Peer* p : inIdOrder({&a, &b}))
        timeline.push_back(p->mName + " < *L door 6 A");
    EXPECT_EQ(mTimeline, timeline);
    EXPECT_EQ(a.take(), (Lines{"L door 5 #7", "*L door 6 A"}));
    EXPECT_EQ(b.take(), Lines{"*L door 6 A"});
    EXPECT_EQ(takeLog(), Lines{granting(a, "door", 7, true)});

    // Granted again to its holder, and announced again.
    EXPECT_FALSE(lock(a, "door", kWeak, 8));
    EXPECT_EQ(a.take(), (Lines{"L door 5 #8", "*L door 6 A"}));
    EXPECT_EQ(b.take(), Lines{"*L door 6 A"});
    EXPECT_EQ(takeLog(), Lines{granting(a, "door", 8, true)});

    for (const uint8_t mode : {kStrong, kWeak})
    {
        EXPECT_FALSE(lock(b, "door", mode, 65535));
        EXPECT_EQ(b.take(), Lines{"L door 4 #65535"});
        EXPECT_TRUE(a.take().empty());
        EXPECT_EQ(takeLog(), Lines{granting(b, "door", 65535, false)});
    }

    // Only the holder's release succeeds.
    EXPECT_FALSE(release(b, "door"));
    EXPECT_TRUE(a.take().empty());
    EXPECT_TRUE(b.take().empty());
    EXPECT_EQ(takeLog(), Lines{releasing(b, "door", false)});
    EXPECT_FALSE(release(a, "door"));
    EXPECT_EQ(a.take(), Lines{"*L door 6 0"});
    EXPECT_EQ(b.take(), Lines{"*L door 6 0"});
    EXPECT_EQ(takeLog(), Lines{releasing(a, "door", true)});
    EXPECT_FALSE(release(a, "door"));
    EXPECT_EQ(takeLog(), Lines{releasing(a, "door", false)});
}

TEST_F(SessionLockTest, WeakLockIsTakenOver)
{
    for (const uint8_t mode : {kStrong, kWeak})
    {
        Peer& a = loggedIn("A");
        Peer& b = loggedIn("B");
        Peer& c = loggedIn("C");
        lock(a, "n", kWeak, 1);
        lock(a, "n", kStrong, 2);  // asking again keeps the weak mode
        forgetAll();
        EXPECT_FALSE(lock(b, "n", mode, 3));
        EXPECT_EQ(b.take(), (Lines{"L n 5 #3", "*L n 6 B"}));
        EXPECT_EQ(a.take(), Lines{"*L n 6 B"});
        EXPECT_EQ(c.take(), Lines{"*L n 6 B"});
        // A no longer holds it: its departure releases nothing.
        lose(a, tJoinLeaveAction::Leave);
        EXPECT_EQ(c.take(), Lines{"*J 2 A"});
        lose(b, tJoinLeaveAction::Leave);
        EXPECT_EQ(c.take(), (Lines{"*J 2 B", "*L - 7 n"}));
        lose(c, tJoinLeaveAction::Leave);
        forgetAll();
    }
}

TEST_F(SessionLockTest, MessageKindsAClientMayNotSend)
{
    struct Case
    {
        uint8_t kind;
        const char* message;
    };
    const Case cases[] = {{0, "Received Lock packet with unknown message type"},
                          {4, "Received Lock packet with unknown message type"},
                          {5, "Received Lock packet with unknown message type"},
                          {7, "Received Lock packet with unknown message type"},
                          {8, "Received Lock packet with unknown message type"},
                          {6, "Received Lock packet with wrong message type"}};
    Peer& w = loggedIn("W");
    for (const Case& c : cases)
    {
        Peer& p = loggedIn("P");
        EXPECT_TRUE(lock(p, "n", c.kind)) << int(c.kind);
        EXPECT_EQ(p.take(), Lines{"q 1"});
        EXPECT_EQ(w.take(), Lines{"*J 3 P"});
        EXPECT_EQ(takeLog()[0], "C Client " + idText(p) +
                                    ", user \"P\" has violated the protocol. Disconnecting. " + c.message);
    }
}

TEST_F(SessionLockTest, LongLockLinesAreCut)
{
    Peer& a = loggedIn("A");
    const std::string node(2000, 'x');
    lock(a, node, kStrong, 1);
    release(a, node);
    const Lines log = takeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], granting(a, node, 1, true).substr(0, 2 + 1233));
    EXPECT_EQ(log[1], releasing(a, node, true).substr(0, 2 + 1233));
    EXPECT_EQ(a.take(), (Lines{"L " + node + " 5 #1", "*L " + node + " 6 A", "*L " + node + " 6 0"}));
}

TEST_F(SessionLockTest, ShortRequestFailsBeforeTheTableIsTouched)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    EXPECT_THROW(send(a, tPacketType::Lock, [](CPacketWriter& w) {
                     w.writeToken("n");
                     w.writeU8(1);
                 }),
                 int);
    EXPECT_FALSE(lock(b, "n", kStrong, 1));
    EXPECT_EQ(b.take(), (Lines{"L n 5 #1", "*L n 6 B"}));
}

TEST_F(SessionLockTest, LocksOfManyOrLongNamesNeverMakeAPacketTooLongForAFrame)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    // Node names whose request fits a frame: the last two make a new-owner announcement that
    // does not (header, a fresh definition with a one-byte id, kind, owner). Every request is
    // answered; a refused one leaves the table as it was.
    struct Case
    {
        size_t length;
        bool granted;
    };
    const std::string frame = " bytes does not fit a frame (at most 10238).";
    uint16_t requestId = 0;
    for (const Case& c : {Case{10229, true}, Case{10230, false}, Case{10231, false}})
    {
        const std::string node(c.length, 'g');
        ++requestId;
        EXPECT_FALSE(lock(a, node, kStrong, requestId)) << c.length;
        const std::string cut = granting(a, node, requestId, c.granted).substr(0, 2 + 1233);
        if (c.granted)
        {
            EXPECT_EQ(a.take(), (Lines{"L " + node + " 5 #" + std::to_string(requestId), "*L " + node + " 6 A"}));
            EXPECT_EQ(takeLog(), Lines{cut});
            release(a, node);
            forgetAll();
            continue;
        }
        EXPECT_EQ(a.take(), Lines{"L " + node + " 4 #" + std::to_string(requestId)}) << c.length;
        EXPECT_TRUE(b.take().empty());
        const std::string refused = ", lock request refused: an announcement of " + std::to_string(c.length + 9);
        EXPECT_EQ(takeLog(), (Lines{"W Zandrel Server: Client " + idText(a) + refused + frame, cut}));
        EXPECT_TRUE(lock(b, node, kStrong, 9) == false && b.take().size() == 1) << "still free: " << c.length;
        forgetAll();
    }
    // With ids of two bytes on the requester's own connection even the refusal passes a frame:
    // the request goes unanswered, and says so.
    for (int i = 0; i < 130; ++i)
        stateRequest(a, "s" + std::to_string(i));
    forgetAll();
    EXPECT_FALSE(lock(a, std::string(10231, 'h'), kStrong, 77));
    EXPECT_TRUE(a.take().empty());
    EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(a) + ", lock request 77 not answered: an answer of 10239" +
                               frame});

    // Every granted lock gave its name a session-wide id, so the list of locks released on
    // leaving holds ids; a client that held thousands still gets them into packets of one frame
    // each, in node order.
    std::set<std::string> nodes;
    for (int i = 0; i < 6000; ++i)
        nodes.insert("n" + std::to_string(i));
    for (const std::string& node : nodes)
        lock(a, node, kWeak, 3);
    forgetAll();
    lose(a, tJoinLeaveAction::Leave);
    const Lines received = b.take();
    ASSERT_GE(received.size(), 3u) << "twelve thousand bytes of ids need two packets";
    EXPECT_EQ(received.front(), "*J 2 A");
    std::string listed;
    for (size_t i = 1; i < received.size(); ++i)
    {
        ASSERT_EQ(received[i].substr(0, 6), "*L - 7");
        listed += received[i].substr(6);
    }
    std::string expected;
    for (const std::string& node : nodes)
        expected += " " + node;
    EXPECT_EQ(listed, expected);
}
