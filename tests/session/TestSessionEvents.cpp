// Events on shared fields, transient events, dropped events and stream-state replies.

#include "tests/session/SessionFixture.h"

#include "session/INetworkConnection.h"
#include "state/CFieldValue.h"
#include "state/CStateStorage.h"
#include "state/CStateVar.h"

#include <algorithm>

using Lines = std::vector<std::string>;

TEST_F(SessionTest, EventsRelayOrDropByFieldNameTypeAndAction)
{
    struct Case
    {
        const char* field;
        std::vector<uint8_t> value;
        const char* relay;  // empty: dropped without a trace
    };
    const Case cases[] = {
        {"set_color", floats(tDataType::SFColor, {1, 0.5f, 0}), "*e n color_changed SFColor 1,0.5,0"},
        {"evt_click", raw(35, {3, 1, 2, 3}), "*e n click_evt SFBlob 010203"},
        {"evt_pos", floats(tDataType::MFVec3f, {1, 2, 3, 4, 5, 6}), "*e n pos_evt MFVec3f[2] 1,2,3,4,5,6"},
        {"set_names", strings(tDataType::MFString, {"a", "", "c"}), "*e n names_changed MFString[3] a,,c"},
        {"set_label", strings(tDataType::SFString, {"hi"}), "*e n label_changed SFString hi"},
        {"set_flags", raw(2, {0, 0}), "*e n flags_changed MFBool[0] "},
        {"set_bits", raw(2, {10, 0, 0xff, 0x03}), "*e n bits_changed MFBool[10] ff03"},
        {"set_at", doubles(tDataType::SFTime, {2.5}), "*e n at_changed SFTime 2.5"},
        // The factory turns a time into the kind that the action drives.
        {"toggle_on", doubles(tDataType::SFTime, {1}), "*e n on_changed SFBool 01"},
        {"inc_count", doubles(tDataType::SFTime, {1}), "*e n count_changed SFInt32 1"},
        {"setcolor", floats(tDataType::SFColor, {1, 1, 1}), ""},
        {"a_b_c", floats(tDataType::SFColor, {1, 1, 1}), ""},
        {"add_flag", raw(1, {1}), ""},
        {"set_blob", raw(35, {1, 9}), ""},
        {"set_img", raw(11, {}), ""},
        {"set_imgs", raw(12, {0, 0}), ""},
        {"set_node", raw(15, {}), ""},
        {"set_nodes", raw(16, {0, 0}), ""},
        {"evt_blobs", raw(36, {0, 0}), ""},
    };
    for (const Case& c : cases)
    {
        Peer& a = loggedIn("A");
        Peer& b = loggedIn("B");
        EXPECT_FALSE(event(a, "n", c.field, c.value)) << c.field;
        const Lines expected = *c.relay ? Lines{c.relay} : Lines{};
        EXPECT_EQ(a.take(), expected) << c.field;
        EXPECT_EQ(b.take(), expected) << c.field;
        EXPECT_TRUE(takeLog().empty()) << c.field;
        lose(a, tJoinLeaveAction::Leave);
        lose(b, tJoinLeaveAction::Leave);
    }
}

TEST_F(SessionTest, EventsChangeStateVariablesThatTheStateReplyLists)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    event(a, "n", "set_color", floats(tDataType::SFColor, {1, 0, 0}));
    event(a, "n", "evt_click", ints(tDataType::SFInt32, {1}));  // leaves no variable
    event(b, "n", "set_Size", floats(tDataType::SFFloat, {2}));
    event(b, "m", "set_color", floats(tDataType::SFColor, {0, 0, 1}));
    // An empty action creates the variable, then no class supports the action.
    event(a, "n", "_empty", ints(tDataType::SFInt32, {7}));
    // An append relays the whole value after it.
    event(a, "n", "set_list", ints(tDataType::MFInt32, {1, 2}));
    event(a, "n", "append_list", ints(tDataType::SFInt32, {3}));
    // The variable's class decides later actions, whatever their operand.
    event(a, "n", "add_list", ints(tDataType::MFInt32, {10}));
    event(a, "n", "toggle_list", doubles(tDataType::SFTime, {0}));
    EXPECT_EQ(b.take(), (Lines{"*e n color_changed SFColor 1,0,0", "*e n click_evt SFInt32 1",
                               "*e n Size_changed SFFloat 2", "*e m color_changed SFColor 0,0,1",
                               "*e n list_changed MFInt32[2] 1,2", "*e n list_changed MFInt32[3] 1,2,3",
                               "*e n list_changed MFInt32[3] 11,2,3"}));

    EXPECT_FALSE(stateRequest(b, "n"));
    // Fields in byte order: upper case first. The never-set variable shows its initial value.
    EXPECT_EQ(b.take(), Lines{"s n owner=0; Size_changed SFFloat 2; color_changed SFColor 1,0,0; "
                              "empty_changed SFInt32 0; list_changed MFInt32[3] 11,2,3"});
    EXPECT_FALSE(stateRequest(b, "nothing"));
    EXPECT_EQ(b.take(), Lines{"s nothing owner=0"});
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SessionTest, IllegalTypeCodeDisconnects)
{
    for (const uint8_t code : {0, 37, 200})
    {
        Peer& a = loggedIn("A");
        Peer& b = loggedIn("B");
        EXPECT_TRUE(event(a, "n", "set_x", raw(code, {1, 2, 3, 4})));
        EXPECT_EQ(a.take(), Lines{"q 1"});
        EXPECT_EQ(b.take(), Lines{"*J 3 A"});
        EXPECT_EQ(takeLog()[0], "C Client " + idText(a) +
                                    ", user \"A\" has violated the protocol. Disconnecting. illegal data type field in Event packet");
        lose(b, tJoinLeaveAction::Leave);
    }
}

TEST_F(SessionTest, ShortOrOversizedPayloadsAreMalformed)
{
    Peer& a = loggedIn("A");
    // A blob whose length runs past the packet, and one that claims four gigabytes.
    EXPECT_THROW(event(a, "n", "evt_b", raw(35, {5, 1, 2})), int);
    EXPECT_THROW(event(a, "n", "evt_b", raw(35, {0x8f, 0xff, 0xff, 0xff, 0x7f})), int);
    EXPECT_THROW(event(a, "n", "set_v", raw(30, {2, 0, 1, 2, 3})), int);
    EXPECT_TRUE(a.take().empty());
    EXPECT_NE(mSession.findClient(a.mId), nullptr);
}

TEST_F(SessionTest, LockedNodeDropsOtherClientsEvents)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    lock(a, "n", 2, 1);
    forgetAll();
    const auto value = floats(tDataType::SFFloat, {1});

    EXPECT_FALSE(event(b, "n", "set_f", value));
    EXPECT_FALSE(event(b, "n", "set_f", raw(99, {})));  // dropped before the type is even read
    EXPECT_TRUE(b.take().empty());
    EXPECT_FALSE(event(a, "n", "set_f", value));
    EXPECT_EQ(b.take(), Lines{"*e n f_changed SFFloat 1"});

    release(a, "n");
    forgetAll();
    EXPECT_FALSE(event(b, "n", "set_f", floats(tDataType::SFFloat, {2})));
    EXPECT_EQ(b.take(), Lines{"*e n f_changed SFFloat 2"});

    lock(a, "n", 1, 2);
    lose(a, tJoinLeaveAction::Disappear);
    forgetAll();
    EXPECT_FALSE(event(b, "n", "set_f", floats(tDataType::SFFloat, {3})));
    EXPECT_EQ(b.take(), Lines{"*e n f_changed SFFloat 3"});
}

TEST_F(SessionTest, StateReplyShowsTheLockOwner)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    event(a, "n", "set_f", floats(tDataType::SFFloat, {4}));
    lock(a, "n", 1, 1);
    forgetAll();
    EXPECT_FALSE(stateRequest(b, "n"));
    EXPECT_EQ(b.take(), Lines{"s n owner=A; f_changed SFFloat 4"});
}

namespace
{
constexpr size_t kMaxPacket = INetworkConnection::kMaxPacket;

// The longest state reply that carries a value of so many bytes (in packet form) and only that
// variable, each name counted as a fresh definition with a five-byte id: header, node, lock
// owner, "<field>_changed", the end.
size_t longestStateReply(const std::string& node, const std::string& field, size_t valueBytes)
{
    return 1 + (7 + node.size()) + 5 + (7 + field.size() + 8) + valueBytes + 2;
}
// The value bytes that fill such a packet to the frame limit.
size_t stateRoom(const std::string& node, const std::string& field)
{
    return kMaxPacket - longestStateReply(node, field, 0);
}

// Counts the variables it is asked to store; optionally holds one value too large for any packet.
class RecordingStorage final : public CStateStorage
{
public:
    explicit RecordingStorage(bool holdOversized = false) : CStateStorage("Default"), mHoldOversized(holdOversized) {}

    void loadState(StoredState& state) override
    {
        if (!mHoldOversized)
            return;
        // More elements than a packet's 16-bit count can say.
        CFieldValue value(tDataType::MFInt32);
        value.mCount = 70000;
        value.mBytes.assign(70000 * 4, 0);
        state["big"]["list"] = value;
    }
    void storeVariable(const CStateVar* variable) override { mStored.push_back(variable->getVariableName()); }

    std::vector<std::string> mStored;

private:
    bool mHoldOversized;
};

// An MFBool of so many TRUE bits, in packet form.
std::vector<uint8_t> mfBool(uint16_t bits)
{
    std::vector<uint8_t> bytes{2, static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)};
    bytes.resize(3 + (bits + 7u) / 8u, 0xFF);
    return bytes;
}
}  // namespace

TEST_F(SessionTest, ChangesThatNoPacketCouldCarryAreRefusedWhole)
{
    auto* storage = new RecordingStorage();
    mSession.setStateStorage(storage);
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    const auto text = [](size_t bytesInPacketForm) {
        return strings(tDataType::SFString, {std::string(bytesInPacketForm - 2, 'x')});
    };
    const size_t growRoom = stateRoom("n", "grow");
    const std::vector<int32_t> filling((growRoom - 3) / 4, 1);  // 3 + 4 * count == growRoom

    struct Case
    {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> before;  // accepted first
        std::string field;
        std::vector<uint8_t> value;
        std::string reason;  // empty: accepted
    };
    const std::string frame = " does not fit a frame (at most 10238).";
    const Case cases[] = {
        {{}, "set_fits", text(stateRoom("n", "fits")), ""},
        {{}, "set_over", text(stateRoom("n", "over") + 1), "a packet of 10239 bytes" + frame},
        // A transient event only has to fit its relay as written now. "n" has its session-wide id
        // by now: header, its id, then the field's definition (0, id, "click_evt", NUL) or id.
        {{}, "evt_click", text(kMaxPacket - 2 - 12), ""},
        {{}, "evt_click", text(kMaxPacket - 3), ""},
        {{}, "evt_click", text(kMaxPacket - 3 + 1), "a packet of 10239 bytes" + frame},
        {{}, "evt_other", text(kMaxPacket - 2 - 12 + 1), "a packet of 10239 bytes" + frame},
        // A value that fills its reply exactly, then grows by one element.
        {{{"set_grow", ints(tDataType::MFInt32, filling)}},
         "append_grow", ints(tDataType::SFInt32, {2}), "a packet of 10242 bytes" + frame},
        // A longer operand extends the variable to its own length.
        {{{"set_sum", ints(tDataType::MFInt32, {1})}},
         "add_sum", ints(tDataType::MFInt32, std::vector<int32_t>(filling.size() + 1, 1)),
         "a packet of " + std::to_string(longestStateReply("n", "sum", 3 + 4 * (filling.size() + 1))) + " bytes" + frame},
        // One string onto each of a thousand entries grows the list by a thousand times its length.
        {{{"set_cat", strings(tDataType::MFString, std::vector<std::string>(1000))}},
         "cat_cat", strings(tDataType::SFString, {"0123456789"}),
         "a packet of " + std::to_string(longestStateReply("n", "cat", 3 + 11 * 1000)) + " bytes" + frame},
        // Few bytes, but one element more than the 16-bit count can say.
        {{{"set_bits", mfBool(65535)}}, "append_bits", raw(1, {1}),
         "a value of 65536 elements does not fit a packet (at most 65535)."},
    };
    for (const Case& c : cases)
    {
        for (const auto& [field, value] : c.before)
        {
            EXPECT_FALSE(event(a, "n", field, value)) << field;
            ASSERT_EQ(b.take().size(), 1u) << field << " must be accepted";
        }
        forgetAll();
        stateRequest(b, "n");
        const Lines stateBefore = b.take();
        const size_t storedBefore = storage->mStored.size();

        EXPECT_FALSE(event(a, "n", c.field, c.value)) << c.field;
        EXPECT_NE(mSession.findClient(a.mId), nullptr);
        if (c.reason.empty())
        {
            EXPECT_EQ(a.take().size(), 1u) << c.field;
            EXPECT_EQ(b.take().size(), 1u) << c.field;
            EXPECT_TRUE(takeLog().empty()) << c.field;
            continue;
        }
        EXPECT_TRUE(a.take().empty()) << c.field;
        EXPECT_TRUE(b.take().empty()) << c.field;
        EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(a) + ", event on node \"n\" field \"" + c.field +
                                   "\" refused: " + c.reason});
        EXPECT_EQ(storage->mStored.size(), storedBefore) << c.field;
        stateRequest(b, "n");
        EXPECT_EQ(b.take(), stateBefore) << c.field;
    }
    // A refused first change leaves no variable, and no name a session-wide id: a newcomer
    // learns only the names of relays that went out.
    const Peer& c = loggedIn("C");
    for (const std::string name : {"fits_changed", "grow_changed", "over_changed"})
    {
        const bool known = std::any_of(c.mSessionIds.begin(), c.mSessionIds.end(),
                                       [&](const auto& entry) { return entry.second == name; });
        EXPECT_EQ(known, name != "over_changed") << name;
    }
}

TEST_F(SessionTest, StoredValuesNoPacketCouldCarryAreLeftOutOfTheStateReply)
{
    // The first change of "big" "list" is refused for its size. Had it given session-wide ids
    // to the names on its way, the next relay would send those ids bare and no client could
    // read them.
    mSession.setStateStorage(new RecordingStorage(true));
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    EXPECT_FALSE(event(a, "big", "append_list", ints(tDataType::SFInt32, {1})));
    EXPECT_TRUE(b.take().empty());
    EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(a) + ", event on node \"big\" field \"append_list\" "
                               "refused: a value of 70001 elements does not fit a packet (at most 65535)."});
    event(a, "big", "set_small", ints(tDataType::SFInt32, {3}));
    forgetAll();
    EXPECT_FALSE(stateRequest(b, "big"));
    EXPECT_EQ(b.take(), Lines{"s big owner=0; small_changed SFInt32 3"});
    EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(b) + ", state reply for node \"big\" leaves out "
                               "field \"list\": its value does not fit a frame."});

    // A set to a value that fits is accepted and relayed with names every client can read.
    EXPECT_FALSE(event(a, "big", "set_list", ints(tDataType::MFInt32, {5})));
    EXPECT_EQ(b.take(), Lines{"*e big list_changed MFInt32[1] 5"});
}

TEST_F(SessionTest, StateThatOutgrowsAFrameComesInSeveralRepliesInFieldOrder)
{
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    lock(a, "n", 1, 1);
    const std::string big(4000, 'x');
    for (const char* field : {"set_e", "set_a", "set_d", "set_c", "set_b"})
        event(a, "n", field, strings(tDataType::SFString, {big}));
    event(a, "n", "set_f", ints(tDataType::SFInt32, {6}));
    event(a, "other", "set_a", ints(tDataType::SFInt32, {1}));
    forgetAll();

    EXPECT_FALSE(stateRequest(b, "n"));
    // Two variables of 4 KB fill a reply; every reply names the node and its lock owner.
    const std::string s = " SFString " + big;
    EXPECT_EQ(b.take(), (Lines{"s n owner=A; a_changed" + s + "; b_changed" + s,
                               "s n owner=A; c_changed" + s + "; d_changed" + s,
                               "s n owner=A; e_changed" + s + "; f_changed SFInt32 6"}));
    EXPECT_TRUE(takeLog().empty());

    // A node name too long for any reply gets none, rather than one that would cost the asker
    // its connection: header, the name's definition, lock owner and end fill the frame.
    const std::string longest(kMaxPacket - 1 - 7 - 5 - 2, 'n');
    EXPECT_FALSE(stateRequest(b, longest));
    EXPECT_EQ(b.take(), Lines{"s " + longest + " owner=0"});
    EXPECT_FALSE(stateRequest(b, longest + "n"));
    EXPECT_TRUE(b.take().empty());
    EXPECT_EQ(takeLog(), Lines{"W Zandrel Server: Client " + idText(b) + ", no state reply for node \"" + longest +
                               "n\": its name does not fit a frame."});
}

TEST(SessionFieldValue, WriterRefusesValuesWithoutFaithfulForm)
{
    struct Case
    {
        tDataType type;
        int32_t count;
        size_t bytes;
        size_t strings;
        bool writable;
    };
    const Case cases[] = {
        {tDataType::SFVec3f, 0, 12, 0, true},  // a single value never set: its zeroed element
        {tDataType::SFVec3f, 1, 0, 0, false},  // no element bytes at all
        {tDataType::MFInt32, 3, 12, 0, true},
        {tDataType::MFInt32, 3, 8, 0, false},  // fewer bytes than the count says
        {tDataType::MFInt32, 65535, 65535 * 4, 0, true},
        {tDataType::MFInt32, 65536, 65536 * 4, 0, false},
        {tDataType::MFBool, 9, 2, 0, true},
        {tDataType::MFBool, 9, 1, 0, false},
        {tDataType::MFString, 2, 0, 2, true},
        {tDataType::MFString, 2, 0, 1, false},
        {tDataType::SFString, 1, 0, 0, true},
        {tDataType::SFBlob, 1, 200, 0, true},  // a length of two varU32 bytes
        {tDataType::SFImage, 1, 0, 0, false},
        {tDataType::MFBlob, 0, 0, 0, false},
        {tDataType::Unknown, 0, 0, 0, false},
        {static_cast<tDataType>(37), 1, 4, 0, false},
    };
    for (const Case& c : cases)
    {
        CFieldValue value(c.type);
        value.mCount = c.count;
        value.mBytes.assign(c.bytes, 0);
        value.mStrings.assign(c.strings, "s");
        CPacketWriter writer;
        value.mString = "text";
        EXPECT_EQ(CSession::writeFieldValue(writer, value), c.writable) << static_cast<int>(c.type) << " " << c.count;
        if (c.writable)
        {
            EXPECT_EQ(CSession::fieldValueSize(value), static_cast<uint64_t>(writer.getSize()))
                << static_cast<int>(c.type) << " " << c.count;
        }
        if (!c.writable)
        {
            EXPECT_EQ(writer.getSize(), 0) << "a refused value writes nothing";
        }
    }
}
