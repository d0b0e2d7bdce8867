// Login, join announcements, the newcomer's token list, avatar positions and chat.

#include "tests/session/SessionFixture.h"

#include "session/INetworkConnection.h"

#include <functional>

using Lines = std::vector<std::string>;

TEST_F(SessionTest, LoginRefusedThenAccepted)
{
    Peer& p = connect("P");
    hello(p, 3);
    forgetAll();

    EXPECT_FALSE(login(p, "bob", "wrong"));
    EXPECT_EQ(p.take(), Lines{"A 1"});
    EXPECT_EQ(takeLog(), (Lines{"I Zandrel Server: Client " + idText(p) + ", log-in as \"bob\" failed.",
                                "W Zandrel Server: Refused log-in from 127.0.0.1 as \"bob\"."}));
    EXPECT_EQ(mSession.findClient(p.mId)->mState, 2u);

    // Tried again from the start.
    EXPECT_FALSE(login(p, "bob", "bob"));
    EXPECT_EQ(p.take(), Lines{"A 0 P bob bob-avatar"});
    EXPECT_EQ(takeLog(), (Lines{"I Zandrel Server: Client " + idText(p) + ", log-in as \"bob\" accepted.",
                                "I Zandrel Server: Number of users in session: 1"}));
    const CClientInfo* record = mSession.findClient(p.mId);
    EXPECT_EQ(record->mState, 3u);
    EXPECT_EQ(record->mUserName, "bob");
    EXPECT_EQ(record->mAvatarUrl, "bob-avatar");
    EXPECT_EQ(record->mPosition.mY, 2.0f);
    EXPECT_EQ(record->mOrientation.mZ, 6.0f);

    // User names need not be unique.
    Peer& q = connect("Q");
    hello(q, 3);
    EXPECT_FALSE(login(q, "bob", "bob"));
    EXPECT_EQ(mSession.findClient(q.mId)->mState, 3u);
    EXPECT_EQ(p.take(), Lines{"*J 1 Q bob bob-avatar 1,2,3 4,5,6"});
}

TEST_F(SessionTest, LoginWithoutAuthenticatorIsRefused)
{
    mSession.setAuthenticator(nullptr);
    Peer& p = connect("P");
    hello(p, 2);
    forgetAll();
    EXPECT_FALSE(login(p, "bob", "bob"));
    EXPECT_EQ(p.take(), Lines{"A 1"});
    EXPECT_EQ(takeLog(), (Lines{"C Have no CAuthenticator module associated. Cannot authenticate user.",
                                "I Zandrel Server: Client " + idText(p) + ", log-in as \"bob\" failed.",
                                "W Zandrel Server: Refused log-in from 127.0.0.1 as \"bob\"."}));
}

TEST_F(SessionTest, NewcomerLearnsWhoIsThereAndTheSessionIds)
{
    // The very first login gets its access answer and nothing else.
    Peer& a = connect("A");
    hello(a, 3);
    a.take();
    login(a, "A", "A");
    EXPECT_EQ(a.take(), Lines{"A 0 A A A-avatar"});

    Peer& b = loggedIn("B");
    Peer& c = connect("C");  // present before the relays, logged in after them
    hello(c, 3);
    Peer& d = connect("D");  // never logs in
    EXPECT_FALSE(avatar(a, {7, 8, 9, 10, 11, 12}));
    EXPECT_FALSE(event(a, "node", "set_color", floats(tDataType::SFColor, {1, 0, 0})));
    EXPECT_EQ(a.take(), Lines{"*e node color_changed SFColor 1,0,0"});
    EXPECT_EQ(b.take(), (Lines{"*P A 7,8,9 10,11,12", "*e node color_changed SFColor 1,0,0"}));
    EXPECT_EQ(c.take(), Lines{"h 3"});
    forgetAll();

    EXPECT_FALSE(login(c, "C", "C"));
    Lines expected{"A 0 C C C-avatar"};
    const std::vector<Peer*> present = inIdOrder({&a, &b});
    for (Peer* other : present)
        expected.push_back("J 1 " + other->mName + " " + other->mName + " " + other->mName +
                           (other == &a ? "-avatar 7,8,9 10,11,12" : "-avatar 1,2,3 4,5,6"));
    expected.push_back("T 1:node 2:color_changed");
    // The lines, the answer, the others told of the newcomer, then the newcomer told of them.
    Lines timeline{"log I Zandrel Server: Client " + idText(c) + ", log-in as \"C\" accepted.",
                   "log I Zandrel Server: Number of users in session: 4", "C < " + expected[0]};
    for (Peer* other : present)
        timeline.push_back(other->mName + " < *J 1 C C C-avatar 1,2,3 4,5,6");
    for (size_t i = 1; i < expected.size(); ++i)
        timeline.push_back("C < " + expected[i]);
    EXPECT_EQ(mTimeline, timeline);
    EXPECT_EQ(c.take(), expected);
    EXPECT_EQ(a.take(), Lines{"*J 1 C C C-avatar 1,2,3 4,5,6"});
    EXPECT_EQ(b.take(), Lines{"*J 1 C C C-avatar 1,2,3 4,5,6"});
    EXPECT_TRUE(d.take().empty());
    // The user count includes the client that never logged in.
    EXPECT_EQ(takeLog()[1], "I Zandrel Server: Number of users in session: 4");

    // From now on C reads relayed ids it never saw defined.
    EXPECT_FALSE(event(b, "node", "set_color", floats(tDataType::SFColor, {0, 1, 0})));
    EXPECT_EQ(c.take(), Lines{"*e node color_changed SFColor 0,1,0"});
    EXPECT_EQ(c.mSessionIds.size(), 2u);
}

TEST_F(SessionTest, LoginWhoseJoinAnnouncementNoFrameCarriesIsRefused)
{
    Peer& a = loggedIn("A");
    // The debug authenticator's avatar URL is the name and "-avatar"; with 33 bytes around the
    // two, this name fills the announcement to the frame limit.
    const std::string longest((INetworkConnection::kMaxPacket - 33 - 7) / 2, 'u');
    Peer& b = connect("B");
    hello(b, 3);
    forgetAll();
    EXPECT_FALSE(login(b, longest + "u", longest + "u"));
    EXPECT_EQ(b.take(), Lines{"A 1"});
    EXPECT_TRUE(a.take().empty());
    EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(b) + ", log-in as \"" + longest +
                               "u\" refused: its join announcement of 10240 bytes does not fit a frame."});
    // The client may try again, and one byte shorter it is in.
    EXPECT_FALSE(login(b, longest, longest));
    EXPECT_EQ(a.take(), Lines{"*J 1 B " + longest + " " + longest + "-avatar 1,2,3 4,5,6"});
    EXPECT_EQ(mSession.findClient(b.mId)->mState, 3u);
}

TEST_F(SessionTest, SessionIdsComeInAsManyTokensPacketsAsFramesNeed)
{
    constexpr size_t kMax = INetworkConnection::kMaxPacket;
    Peer& a = loggedIn("A");
    // The entries (id, name, NUL) of two long node names and of "x_evt", between the header
    // and the end byte, fill one Tokens packet to the frame limit exactly.
    const std::string first(5000, 'a');
    const std::string second(kMax - (1 + (1 + first.size() + 1) + (1 + 5 + 1) + 2 + 1), 'b');
    event(a, first, "evt_x", raw(1, {1}));
    event(a, second, "evt_x", raw(1, {1}));

    // The packets a newcomer receives at login: their types, and the sizes of the Tokens ones.
    const auto newcomer = [&](const std::string& name, std::vector<size_t>& tokenSizes) -> Peer& {
        Peer& peer = connect(name);
        hello(peer, 3);
        peer.take();
        login(peer, name, name);
        for (const std::vector<uint8_t>& packet : peer.mRaw)
            if ((packet[0] & 0x7F) == 'T')
                tokenSizes.push_back(packet.size());
        return peer;
    };
    std::vector<size_t> sizes;
    Peer& c = newcomer("C", sizes);
    EXPECT_EQ(sizes, std::vector<size_t>{kMax});
    EXPECT_EQ(c.mSessionIds, (std::map<uint32_t, std::string>{{1, first}, {2, "x_evt"}, {3, second}}));

    // One more name does not fit: it opens a second packet, after the others, in the order the names came.
    event(a, "c", "evt_x", raw(1, {1}));
    sizes.clear();
    Peer& d = newcomer("D", sizes);
    EXPECT_EQ(sizes, (std::vector<size_t>{kMax, 1 + 3 + 1}));
    EXPECT_EQ(d.take().back(), "T 4:c");
    EXPECT_EQ(d.mSessionIds.size(), 4u);
    forgetAll();
    event(a, "c", "evt_x", raw(1, {0}));
    EXPECT_EQ(d.take(), Lines{"*e c x_evt SFBool 00"});
}

TEST_F(SessionTest, RelayedIdsAreSessionWideAndClientIdsArePerConnection)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    // B numbers its names differently from A: "other" gets B's id 1, "node" id 2.
    event(b, "other", "set_x", ints(tDataType::SFInt32, {5}));
    forgetAll();
    event(a, "node", "set_x", ints(tDataType::SFInt32, {1}));
    event(b, "node", "set_x", ints(tDataType::SFInt32, {2}));
    EXPECT_EQ(a.take(), (Lines{"*e node x_changed SFInt32 1", "*e node x_changed SFInt32 2"}));

    // A reply for one client uses that client's own ids: its first mention defines the name.
    EXPECT_FALSE(stateRequest(b, "node"));
    ASSERT_EQ(b.mRaw.size(), 3u);
    EXPECT_EQ(b.mRaw[2][0], 's');  // bit 7 clear
    EXPECT_EQ(b.mRaw[2][1], 0);    // a definition, though the session-wide table knows "node"
    EXPECT_EQ(b.mRaw[1][0], 'e' | 0x80);
    EXPECT_EQ(b.take().back(), "s node owner=0; x_changed SFInt32 2");
}

TEST_F(SessionTest, AvatarPositionsAndChat)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    Peer& c = loggedIn("C");
    EXPECT_FALSE(avatar(a, {1.5f, 2, 3, 0, 0.5f, 0}));
    EXPECT_TRUE(a.take().empty());
    // What a connection whose reader is behind may replace by a newer relay of A's, and nothing else.
    uint32_t sender = 0;
    ASSERT_EQ(b.mRaw.size(), 1u);
    EXPECT_TRUE(CSession::isPositionRelay(b.mRaw[0].data(), b.mRaw[0].size(), sender));
    EXPECT_EQ(sender, a.mId);
    EXPECT_EQ(b.take(), Lines{"*P A 1.5,2,3 0,0.5,0"});
    EXPECT_EQ(c.take(), Lines{"*P A 1.5,2,3 0,0.5,0"});
    EXPECT_EQ(mSession.findClient(a.mId)->mPosition.mX, 1.5f);

    EXPECT_FALSE(chat(b, "hello all"));
    ASSERT_EQ(c.mRaw.size(), 1u);
    EXPECT_FALSE(CSession::isPositionRelay(c.mRaw[0].data(), c.mRaw[0].size(), sender));
    for (Peer* p : {&a, &b, &c})
        EXPECT_EQ(p->take(), Lines{"*C B 1 hello all"});
    EXPECT_TRUE(takeLog().empty());

    // The longest line whose relay fits a frame goes to all; one byte more reaches nobody,
    // and its sender stays.
    const std::string longest(INetworkConnection::kMaxPacket - 7, 'z');
    EXPECT_FALSE(chat(b, longest));
    for (Peer* p : {&a, &b, &c})
        EXPECT_EQ(p->take(), Lines{"*C B 1 " + longest});
    EXPECT_FALSE(chat(b, longest + "z"));
    for (Peer* p : {&a, &b, &c})
        EXPECT_TRUE(p->take().empty());
    EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(b) +
                               ", chat message of 10239 bytes not relayed: a frame holds at most 10238."});
    EXPECT_FALSE(chat(b, "still here"));
    EXPECT_EQ(a.take(), Lines{"*C B 1 still here"});

    for (const uint8_t type : {0, 2})
    {
        Peer& x = loggedIn("X");
        EXPECT_TRUE(chat(x, "?", type));
        EXPECT_EQ(x.take(), Lines{"q 1"});
        EXPECT_EQ(a.take(), Lines{"*J 3 X"});
        EXPECT_EQ(takeLog()[0], "C Client " + idText(x) +
                                    ", user \"X\" has violated the protocol. Disconnecting. Unsupported message type in chat message");
    }
}

TEST_F(SessionTest, PacketsInTheWrongStateDisconnectWithoutAnnouncement)
{
    struct Case
    {
        bool loggedIn;
        std::function<bool(Peer&)> packet;
        const char* message;
    };
    const Case cases[] = {
        {false, [this](Peer& p) { return login(p, "P", "P"); }, "Login attempt without version or when already logged in."},
        {true, [this](Peer& p) { return login(p, "P", "P"); }, "Login attempt without version or when already logged in."},
        {false, [this](Peer& p) { return avatar(p, {1, 2, 3, 4, 5, 6}); }, "Received AvPos packet from not logged-in client"},
        {false, [this](Peer& p) { return chat(p, "hi"); }, "Received ChatMsg packet from not logged-in client"},
        {false, [this](Peer& p) { return event(p, "n", "set_f", floats(tDataType::SFFloat, {1})); }, "Received Event packet from not logged-in client"},
        {false, [this](Peer& p) { return stateRequest(p, "n"); }, "Received StreamStateRequest packet from not logged-in client"},
        {false, [this](Peer& p) { return lock(p, "n", 1, 1); }, "Received Lock packet from not logged-in client"},
    };
    Peer& watcher = loggedIn("W");
    for (const Case& c : cases)
    {
        Peer& p = c.loggedIn ? loggedIn("P") : connect("P");
        if (!c.loggedIn)
        {
            // Logins need a Hello; the other packets fail before it, too.
            if (std::string(c.message).rfind("Login", 0) != 0)
                hello(p, 3);
            forgetAll();
        }
        EXPECT_TRUE(c.packet(p)) << c.message;
        EXPECT_EQ(p.take(), Lines{"q 1"});
        EXPECT_TRUE(watcher.take().empty()) << c.message;
        EXPECT_EQ(takeLog()[0], "C Client " + idText(p) + ", user \"" + (c.loggedIn ? "P" : "") +
                                    "\" has violated the protocol. Disconnecting. " + c.message);
    }
}

TEST_F(SessionTest, ShortLoginFailsInTheReaderWhateverTheState)
{
    Peer& p = connect("P");
    EXPECT_THROW(send(p, std::vector<uint8_t>{'l', 'u', 0, 'p', 0, 0, 1, 2}), int);
    EXPECT_NE(mSession.findClient(p.mId), nullptr);
    EXPECT_TRUE(p.take().empty());
}
