// The session's client table, packet dispatch, Hello, and the ways a client leaves.

#include "tests/session/SessionFixture.h"

#include "core/CPacketReader.h"

#include <algorithm>
#include <stdexcept>

using Lines = std::vector<std::string>;

namespace
{
// The last line logged after each client is removed; the leading letter is the priority marker,
// and n counts every client still connected, logged in or not.
std::string userCount(unsigned n)
{
    return "I Zandrel Server: Number of users in session: " + std::to_string(n);
}
}  // namespace

// A new connection gets a nonzero id that no other client shares, state 1, version 0, empty
// strings, a zero pose and its own empty input-association container; it logs nothing and is sent
// nothing.
TEST_F(SessionTest, NewClientRecordIsFreshAndSilent)
{
    Peer& a = connect("A");
    Peer& b = connect("B");
    const CClientInfo* record = mSession.findClient(a.mId);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(a.mId, 0u);
    EXPECT_NE(a.mId, b.mId);
    EXPECT_EQ(record->mId, a.mId);
    EXPECT_EQ(record->mState, 1u);
    EXPECT_EQ(record->mProtocolVersion, 0u);
    EXPECT_TRUE(record->mUserName.empty());
    EXPECT_TRUE(record->mAvatarUrl.empty());
    EXPECT_EQ(record->mPosition.mX, 0.0f);
    EXPECT_EQ(record->mOrientation.mZ, 0.0f);
    EXPECT_EQ(record->mInputAssocs->size(), 0u);
    EXPECT_NE(record->mInputAssocs.get(), mSession.findClient(b.mId)->mInputAssocs.get());
    EXPECT_TRUE(takeLog().empty());
    EXPECT_TRUE(a.mReceived.empty());
    // The sum plus one is chosen to differ from both ids, so the lookup must find nothing.
    EXPECT_EQ(mSession.findClient(a.mId + b.mId + 1), nullptr);

    // Counter kinds outside 0 to 3 are ignored (and must not write out of bounds).
    for (const int32_t kind : {-1, 0, 3, 4, 1000})
    {
        // Negative amounts and kinds outside 0 to 3 are both passed in; the test only requires
        // that the calls return.
        mSession.addBytesReceived(10, kind);
        mSession.addBytesSent(-10, kind);
        mSession.addPacketsReceived(1, kind);
        mSession.addPacketsSent(1, kind);
    }
}

// Versions 2 and 3 are accepted as asked, and anything higher is lowered to 3 (asking for 255 is
// answered "h 3"); each accepted Hello moves the client to state 2.
TEST_F(SessionTest, HelloAgreesOnVersion)
{
    struct Case
    {
        uint8_t asked;
        uint32_t accepted;
    };
    for (const Case& c : {Case{2, 2}, Case{3, 3}, Case{4, 3}, Case{255, 3}})
    {
        Peer& p = connect("P" + std::to_string(c.asked));
        EXPECT_FALSE(hello(p, c.asked));
        EXPECT_EQ(p.take(), Lines{"h " + std::to_string(c.accepted)});
        EXPECT_EQ(mSession.findClient(p.mId)->mState, 2u);
        EXPECT_EQ(mSession.findClient(p.mId)->mProtocolVersion, c.accepted);
    }
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SessionTest, HelloRefusals)
{
    struct Case
    {
        // A value of -1 means no earlier Hello; any other value is sent as a first Hello before
        // the refused one.
        int helloBefore;  // versions sent before the refused one, -1 for none
        uint8_t version;
        std::string quit;
        std::string line;
    };
    // Version 0 is a protocol violation (q 1, logged at C priority), version 1 is unsupported (q
    // 4), and a second Hello is a duplicate; in the last case, which is also a second Hello, the
    // version error is still the one reported.
    const Case cases[] = {
        {-1, 0, "q 1", "C Client [%], user \"\" has violated the protocol. Disconnecting. Hello packet with illegaal version 0"},
        {-1, 1, "q 4", "I Client [%], user \"\" has unsupported protocol version. Protocol version 1 not supported anymore. Please upgrade your client."},
        {3, 3, "q 1", "C Client [%], user \"\" has violated the protocol. Disconnecting. Duplicate Hello packet"},
        // The version test comes first.
        {3, 0, "q 1", "C Client [%], user \"\" has violated the protocol. Disconnecting. Hello packet with illegaal version 0"},
    };
    for (const Case& c : cases)
    {
        Peer& p = connect("P");
        if (c.helloBefore >= 0)
            hello(p, static_cast<uint8_t>(c.helloBefore));
        // Drops the output of the earlier Hello, so only the refusal's lines are compared.
        takeLog();
        p.take();
        // The helper returns true here, as it does for the other packets below that end the
        // sender's own connection.
        EXPECT_TRUE(hello(p, c.version));
        EXPECT_EQ(p.take(), Lines{c.quit});
        std::string line = c.line;
        line.replace(line.find("[%]"), 3, idText(p));
        // The reason line, the lock release and a count of 0, since the refused client was the
        // only connection.
        EXPECT_EQ(takeLog(), (Lines{line,
                                    "I Releasing locks for client " + idText(p) + " (" + idNumber(p) +
                                        "): <client did not own locks.>",
                                    userCount(0)}));
        EXPECT_EQ(mSession.findClient(p.mId), nullptr);
    }
}

// A duplicate Hello after login also ends the client, and the others get "*J 3", the same
// announcement a client that disappears produces.
TEST_F(SessionTest, DuplicateHelloAfterLogin)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    EXPECT_TRUE(hello(a, 3));
    EXPECT_EQ(a.take(), Lines{"q 1"});
    EXPECT_EQ(b.take(), Lines{"*J 3 A"});
}

TEST_F(SessionTest, UnsupportedAndServerOnlyTypesEndTheConnection)
{
    struct Case
    {
        uint8_t type;
        const char* message;
    };
    const char* unsupported = "unsupported packet type or corrupt packet received";
    const char* serverOnly = "Wrong packet received by server";
    // Unknown or corrupt types, and the types the expected message marks as server-only, both cost
    // a logged-in client its connection, each with a different log message.
    const Case cases[] = {{0, unsupported},   {'M', unsupported}, {'m', unsupported},
                          {'s', unsupported}, {0xE8, unsupported}, {0xB0, unsupported},
                          {'A', serverOnly},  {'C', serverOnly},  {'J', serverOnly},
                          {'P', serverOnly},  {'T', serverOnly}};
    Peer& watcher = loggedIn("W");
    for (const Case& c : cases)
    {
        // A new client named P each round is fine, because the previous P was removed.
        Peer& p = loggedIn("P");
        EXPECT_TRUE(send(p, std::vector<uint8_t>{c.type, 1, 2, 3})) << int(c.type);
        EXPECT_EQ(p.take(), Lines{"q 1"});
        EXPECT_EQ(watcher.take(), Lines{"*J 3 P"});
        const Lines log = takeLog();
        // Three lines: the violation, the lock release and the user count.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], "C Client " + idText(p) + ", user \"P\" has violated the protocol. Disconnecting. " + c.message);
    }
}

TEST_F(SessionTest, KeepAliveNoOpAndQuitInEveryState)
{
    Peer& w = loggedIn("W");
    Peer& p = connect("P");
    // A KeepAlive with its eight-byte payload and a NoOp have no visible effect on a client that
    // has not logged in; it stays in state 1.
    EXPECT_FALSE(send(p, tPacketType::KeepAlive, [](CPacketWriter& wr) { wr.writeU64(123456789); }));
    EXPECT_FALSE(send(p, tPacketType::NoOp));
    EXPECT_TRUE(p.take().empty());
    EXPECT_TRUE(takeLog().empty());
    EXPECT_EQ(mSession.findClient(p.mId)->mState, 1u);

    // A Quit before login announces nothing.
    EXPECT_TRUE(quit(p));
    // The quit reply carries 0, and W hears nothing because P never logged in; the count of 1 is
    // W.
    EXPECT_EQ(p.take(), Lines{"q 0"});
    EXPECT_TRUE(w.take().empty());
    EXPECT_EQ(takeLog(), (Lines{"I Client " + idText(p) + ", user \"\" is disconnected gracefully. disconnect on client request",
                                "I Releasing locks for client " + idText(p) + " (" + idNumber(p) + "): <client did not own locks.>",
                                userCount(1)}));
}

// Packets too short to read throw from handlePacket to the caller; the client is not removed and
// nothing is sent or logged.
TEST_F(SessionTest, MalformedPacketsPassToTheCaller)
{
    Peer& a = loggedIn("A");
    std::vector<uint8_t> empty;
    CPacketReader reader(empty);
    EXPECT_THROW(mSession.handlePacket(a.mId, reader), int);
    // A KeepAlive cut short.
    std::vector<uint8_t> shortKeepAlive{'k', 1, 2};
    CPacketReader shortReader(shortKeepAlive);
    EXPECT_THROW(mSession.handlePacket(a.mId, shortReader), int);
    EXPECT_NE(mSession.findClient(a.mId), nullptr);
    EXPECT_TRUE(a.take().empty());
    EXPECT_TRUE(takeLog().empty());
}

// A quit by a client holding locks on "b" and "a" releases both, and the release is announced to
// logged-in clients with the names sorted as "a b"; C is connected but not logged in, so it hears
// nothing yet is still counted.
TEST_F(SessionTest, QuitOfLoggedInClientWithLocks)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = connect("C");  // not logged in: hears nothing
    lock(a, "b", 1, 1);
    lock(a, "a", 2, 2);
    // Clears what was gathered so far, so the comparisons below cover the quit alone.
    forgetAll();

    EXPECT_TRUE(quit(a));
    // Log lines and packets interleave in this order.
    EXPECT_EQ(mTimeline, (Lines{"log I Client " + idText(a) + ", user \"A\" is disconnected gracefully. disconnect on client request",
                                "A < q 0", "B < *J 2 A",
                                "log I Releasing locks for client " + idText(a) + " (" + idNumber(a) + "):  a b",
                                "B < *L - 7 a b", "log " + userCount(2)}));
    EXPECT_EQ(a.take(), Lines{"q 0"});
    EXPECT_EQ(b.take(), (Lines{"*J 2 A", "*L - 7 a b"}));
    EXPECT_TRUE(c.take().empty());
    EXPECT_EQ(takeLog(), (Lines{"I Client " + idText(a) + ", user \"A\" is disconnected gracefully. disconnect on client request",
                                "I Releasing locks for client " + idText(a) + " (" + idNumber(a) + "):  a b",
                                userCount(2)}));

    // The nodes are free again.
    EXPECT_FALSE(lock(b, "a", 1, 3));
    // B can now lock "a", which shows the quit really freed it.
    EXPECT_EQ(b.take(), (Lines{"L a 5 #3", "*L a 6 B"}));
}

// A loss reported by the network sends no Quit; Disappear is announced as "*J 3" and logged as
// non-graceful, while Leave is announced as "*J 2" and logged as graceful.
TEST_F(SessionTest, ConnectionLostByTheNetworkLayer)
{
    struct Case
    {
        tJoinLeaveAction action;
        const char* how;
        const char* announcement;
    };
    for (const Case& c : {Case{tJoinLeaveAction::Disappear, "non-gracefully", "*J 3 A"},
                          Case{tJoinLeaveAction::Leave, "gracefully", "*J 2 A"}})
    {
        Peer& a = loggedIn("A");
        Peer& b = loggedIn("B");
        lock(a, "n", 1, 1);
        forgetAll();
        EXPECT_FALSE(lose(a, c.action));
        EXPECT_TRUE(a.take().empty());  // no Quit packet
        EXPECT_EQ(b.take(), (Lines{c.announcement, "*L - 7 n"}));
        EXPECT_EQ(takeLog(), (Lines{"I Zandrel Server: Client " + idText(a) + ", user \"A\" has been disconnected " + c.how + " by the network layer.",
                                    "I Releasing locks for client " + idText(a) + " (" + idNumber(a) + "):  n",
                                    userCount(1)}));
        EXPECT_EQ(mSession.findClient(a.mId), nullptr);
        // Removes B so that the next round starts with an empty session.
        lose(b, tJoinLeaveAction::Leave);
        forgetAll();
    }
}

// A client that only said Hello leaves without an announcement, but still logs its three lines.
TEST_F(SessionTest, NeverLoggedInClientLeavesSilently)
{
    Peer& a = loggedIn("A");
    Peer& p = connect("P");
    hello(p, 3);
    EXPECT_FALSE(lose(p, tJoinLeaveAction::Disappear));
    EXPECT_TRUE(a.take().empty());
    EXPECT_EQ(takeLog().size(), 3u);
}

// Each quit reason has its own log line; ServerIsShuttingDown logs none (leaving two lines), and
// an unknown reason logs its number. The Quit packet carries the reason's value, and Kick is
// announced as "*J 4".
TEST_F(SessionTest, DisconnectLinesByReason)
{
    struct Case
    {
        tQuitReason reason;
        std::string line;  // empty: no line
    };
    const Case cases[] = {
        {tQuitReason::Gracefull, "I Client [%], user \"A\" is disconnected gracefully. bye"},
        {tQuitReason::ProtocolError, "C Client [%], user \"A\" has violated the protocol. Disconnecting. bye"},
        {tQuitReason::ServerIsShuttingDown, ""},
        {tQuitReason::ClientIsClosed, "I Client [%], user \"A\" is closing. bye"},
        {tQuitReason::UnsupportedProtocolVersion, "I Client [%], user \"A\" has unsupported protocol version. bye"},
        {static_cast<tQuitReason>(9), "I Client [%], user \"A\" disconnected with unknown reason 9. bye"},
    };
    for (const Case& c : cases)
    {
        Peer& a = loggedIn("A");
        Peer& b = loggedIn("B");
        // Called directly; it closes the client's connection before returning.
        mSession.disconnectClient(*mSession.findClient(a.mId), c.reason, tJoinLeaveAction::Kick, "bye");
        EXPECT_EQ(a.mConnection, nullptr);
        EXPECT_EQ(a.take(), Lines{"q " + std::to_string(int(c.reason))});
        EXPECT_EQ(b.take(), Lines{"*J 4 A"});
        Lines log = takeLog();
        if (c.line.empty())
            EXPECT_EQ(log.size(), 2u);
        else
        {
            ASSERT_EQ(log.size(), 3u);
            std::string line = c.line;
            line.replace(line.find("[%]"), 3, idText(a));
            EXPECT_EQ(log[0], line);
        }
        lose(b, tJoinLeaveAction::Leave);
        forgetAll();
    }
}

// A send to B fails while A's chat is being handled; B is removed only after the chat has been
// relayed to everyone, so the leave and lock release follow the chat, with no reason line for B.
TEST_F(SessionTest, FailedSendRemovesTheClientAfterThePacket)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    lock(b, "n", 2, 1);
    forgetAll();
    b.mFailSends = true;

    EXPECT_FALSE(chat(a, "hi"));
    EXPECT_EQ(b.mConnection, nullptr);
    EXPECT_EQ(mSession.findClient(b.mId), nullptr);
    EXPECT_TRUE(b.take().empty());  // no Quit packet
    EXPECT_EQ(a.take(), (Lines{"*C A 1 hi", "*J 3 B", "*L - 7 n"}));
    EXPECT_EQ(c.take(), (Lines{"*C A 1 hi", "*J 3 B", "*L - 7 n"}));
    // No per-client line for a deferred removal.
    EXPECT_EQ(takeLog(), (Lines{"I Releasing locks for client " + idText(b) + " (" + idNumber(b) + "):  n",
                                userCount(2)}));
}

TEST_F(SessionTest, FailedSendToTheSenderItself)
{
    Peer& w = loggedIn("W");
    Peer& a = connect("A");
    a.mFailSends = true;
    // When the reply to the sender fails, the sender is removed before the call returns; W hears
    // nothing because A never logged in.
    EXPECT_TRUE(hello(a, 3));  // the reply fails: removed before the call returns
    EXPECT_EQ(mSession.findClient(a.mId), nullptr);
    EXPECT_TRUE(w.take().empty());

    Peer& b = loggedIn("B");
    b.mFailSends = true;
    EXPECT_TRUE(chat(b, "echo"));  // the chat echo to B fails
    // B's own echo fails, so W gets the chat, followed by B's leave.
    EXPECT_EQ(w.take(), (Lines{"*C B 1 echo", "*J 3 B"}));
}

TEST_F(SessionTest, FailedSendDuringAnAnnouncement)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    b.mFailSends = true;
    // The failure while announcing A's leave to B removes B in the same call; the five lines are
    // A's reason, A's locks, count 2, B's locks and count 1.
    EXPECT_TRUE(quit(a));  // the leave announcement to B fails; B goes in the same call
    EXPECT_EQ(mSession.findClient(b.mId), nullptr);
    EXPECT_EQ(c.take(), (Lines{"*J 2 A", "*J 3 B"}));
    const Lines log = takeLog();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2], userCount(2));
    EXPECT_EQ(log[4], userCount(1));
}

TEST_F(SessionTest, QueuedTwiceOrAlreadyGoneIsRemovedOnce)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");

    // Queuing the same client twice sets one pending flag and causes one removal, which runs at
    // the end of A's next packet.
    mSession.scheduleDisconnect(b.mId, tJoinLeaveAction::Disappear);
    mSession.scheduleDisconnect(b.mId, tJoinLeaveAction::Disappear);
    EXPECT_TRUE(mSession.findClient(b.mId)->mPendingDisconnect);
    EXPECT_FALSE(send(a, tPacketType::NoOp));
    EXPECT_EQ(a.take(), Lines{"*J 3 B"});
    EXPECT_EQ(takeLog(), (Lines{"I Releasing locks for client " + idText(b) + " (" + idNumber(b) + "): <client did not own locks.>",
                                userCount(2)}));

    // Queued, then lost through the network layer before the queue ran.
    mSession.scheduleDisconnect(c.mId, tJoinLeaveAction::Disappear);
    // The network's Leave report wins over the queued Disappear, so C is announced as "*J 2".
    EXPECT_FALSE(lose(c, tJoinLeaveAction::Leave));
    EXPECT_EQ(a.take(), Lines{"*J 2 C"});
    const Lines log = takeLog();
    // The queue run still logs a count even though C was already gone.
    ASSERT_EQ(log.size(), 4u);  // the loss, its locks line, its user count, the queue's user count
    EXPECT_EQ(log[2], userCount(1));
    EXPECT_EQ(log[3], userCount(1));
}

TEST_F(SessionTest, LossReportRunsOtherQueuedRemovals)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    // Handling A's loss also runs the queue, so B's kick follows A's disappearance.
    mSession.scheduleDisconnect(b.mId, tJoinLeaveAction::Kick);
    EXPECT_FALSE(lose(a, tJoinLeaveAction::Disappear));
    EXPECT_EQ(b.mConnection, nullptr);  // closed by the queue run
    EXPECT_EQ(c.take(), (Lines{"*J 3 A", "*J 4 B"}));
    EXPECT_EQ(mSession.getClientCount(), 1u);
}

TEST_F(SessionTest, UnsupportedTypeLeavesTheQueueForLater)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    mSession.scheduleDisconnect(b.mId, tJoinLeaveAction::Disappear);
    // A packet with an unsupported type ends A without running the queue, so B stays until C's
    // next packet.
    EXPECT_TRUE(send(a, std::vector<uint8_t>{'M'}));
    EXPECT_NE(mSession.findClient(b.mId), nullptr);
    EXPECT_FALSE(send(c, tPacketType::NoOp));
    EXPECT_EQ(mSession.findClient(b.mId), nullptr);
}

TEST_F(SessionTest, BroadcastReachesOnlyTheLoggedInInIdOrder)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = connect("C");
    Peer& d = connect("D");
    hello(d, 3);
    Peer& e = loggedIn("E");
    forgetAll();

    // Each relay is one call to the network's fan-out, with its recipients in id order.
    CPacketWriter packet(tPacketType::NoOp, nullptr, true);
    mDeliveries.clear();
    mRelays.clear();
    // Excluding id 0 excludes no one, because ids are never zero; only logged-in clients receive
    // the packet, in a single relay with ids in ascending order.
    mSession.broadcast(packet, 0);
    std::vector<uint32_t> loggedInIds{a.mId, b.mId, e.mId};
    std::sort(loggedInIds.begin(), loggedInIds.end());
    EXPECT_EQ(mDeliveries, loggedInIds);
    EXPECT_EQ(mRelays, std::vector<std::vector<uint32_t>>{loggedInIds});

    mDeliveries.clear();
    mRelays.clear();
    // Every connection except the excluded one receives it, including clients that have not logged
    // in.
    mSession.sendToAllConnected(packet, b.mId);
    std::vector<uint32_t> allButB{a.mId, c.mId, d.mId, e.mId};
    std::sort(allButB.begin(), allButB.end());
    EXPECT_EQ(mDeliveries, allButB);
    EXPECT_EQ(mRelays, std::vector<std::vector<uint32_t>>{allButB});

    // A client whose send failed is still a recipient (its connection ignores the packet); one
    // whose connection the session closed is not.
    a.mFailSends = true;
    mRelays.clear();
    EXPECT_FALSE(chat(e, "x"));
    EXPECT_EQ(mSession.findClient(a.mId), nullptr) << "removed at the end of the packet";
    ASSERT_EQ(mRelays.size(), 2u) << "the chat line, then the leave";
    EXPECT_EQ(mRelays[0], loggedInIds);
    std::vector<uint32_t> stayed{b.mId, e.mId};
    std::sort(stayed.begin(), stayed.end());
    EXPECT_EQ(mRelays[1], stayed);
}

// An unknown id changes nothing: scheduling is ignored, a disconnect report returns false, and a
// packet throws logic_error.
TEST_F(SessionTest, IdsWithoutRecordChangeNothing)
{
    Peer& a = loggedIn("A");
    const uint32_t unknown = a.mId + 1;
    mSession.scheduleDisconnect(unknown, tJoinLeaveAction::Disappear);
    EXPECT_FALSE(mSession.onClientDisconnected(unknown, tJoinLeaveAction::Disappear));
    std::vector<uint8_t> noOp{'0'};
    CPacketReader reader(noOp);
    EXPECT_THROW(mSession.handlePacket(unknown, reader), std::logic_error);
    EXPECT_TRUE(takeLog().empty());  // not even a user count: nothing was queued
    EXPECT_EQ(mSession.getClientCount(), 1u);
}

// A channel that fails to write must not stop the quit: A is still removed and announced.
TEST_F(SessionTest, FailingLoggerDoesNotStopARemoval)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    mApp.mChannel->mFail = true;
    EXPECT_TRUE(quit(a));
    mApp.mChannel->mFail = false;
    EXPECT_EQ(b.take(), Lines{"*J 2 A"});
    EXPECT_EQ(mSession.getClientCount(), 1u);
}
