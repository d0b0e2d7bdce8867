// Events on shared fields, transient events, dropped events and stream-state replies.

#include "tests/session/SessionFixture.h"

#include "state/CFieldValue.h"
#include "state/CStateStorage.h"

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

TEST_F(SessionTest, ValuesBeyondTheSixteenBitCountAreNotSent)
{
    // The count on the wire is 16 bits wide. A variable that grew beyond it by appends has no
    // faithful packet form: its relay is dropped, and the state reply leaves it out, rather than
    // send a count that disagrees with the payload.
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    event(a, "n", "set_small", ints(tDataType::SFInt32, {1}));
    const std::vector<int32_t> many(65535, 7);
    EXPECT_FALSE(event(a, "n", "set_big", ints(tDataType::MFInt32, many)));
    ASSERT_EQ(b.mReceived.size(), 2u);
    EXPECT_EQ(b.mReceived[1].substr(0, 29), "*e n big_changed MFInt32[6553");
    forgetAll();

    EXPECT_FALSE(event(a, "n", "append_big", ints(tDataType::SFInt32, {8})));
    EXPECT_TRUE(a.take().empty());
    EXPECT_TRUE(b.take().empty());
    // The variable still changes, and others still pass.
    EXPECT_FALSE(stateRequest(b, "n"));
    EXPECT_EQ(b.take(), Lines{"s n owner=0; small_changed SFInt32 1"});
    EXPECT_FALSE(event(a, "n", "set_big", ints(tDataType::MFInt32, {1})));
    EXPECT_EQ(b.take(), Lines{"*e n big_changed MFInt32[1] 1"});
}

namespace
{
// Holds one variable whose value has more elements than a packet's 16-bit count can say.
class OversizedStorage final : public CStateStorage
{
public:
    OversizedStorage() : CStateStorage("Default") {}

    void loadState(StoredState& state) override
    {
        CFieldValue value(tDataType::MFInt32);
        value.mCount = 70000;
        value.mBytes.assign(70000 * 4, 0);
        state["big"]["list"] = value;
    }
    void storeVariable(const CStateVar*) override {}
};
}  // namespace

TEST_F(SessionTest, DroppedRelayLeavesNoSessionIdUndefined)
{
    // The first relay on "big" and "list_changed" is dropped for its size. Had it assigned
    // session-wide ids to the names on its way, the next relay would send those ids bare and no
    // client could read them.
    mSession.setStateStorage(new OversizedStorage());
    Peer& a = loggedIn("A");
    Peer& b = loggedIn("B");
    EXPECT_FALSE(event(a, "big", "append_list", ints(tDataType::SFInt32, {1})));
    EXPECT_TRUE(b.take().empty());
    EXPECT_FALSE(event(a, "big", "set_list", ints(tDataType::MFInt32, {5})));
    EXPECT_EQ(b.take(), Lines{"*e big list_changed MFInt32[1] 5"});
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
        EXPECT_EQ(CSession::writeFieldValue(writer, value), c.writable) << static_cast<int>(c.type) << " " << c.count;
        if (!c.writable)
        {
            EXPECT_EQ(writer.getSize(), 0) << "a refused value writes nothing";
        }
    }
}
