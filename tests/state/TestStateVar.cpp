/*
 * Exercises CStateVar's generic behaviour through a recording owner. It covers what a new variable
 * holds, the two built-in actions set and append, how a variable moves from a single to a multi
 * value, how names and the owner pointer are kept, and how assignValue loads a value without
 * notifying anyone. Each applied action is checked both for its resulting value, through describe,
 * and for how many change notifications reached owner.changes. Table-driven tests clear those
 * changes before every case.
 */
#include "state/CStateVar.h"

#include "tests/state/StateTestSupport.h"

#include <gtest/gtest.h>

#include <exception>

using namespace statetest;

namespace
{
// Gives each test its own recording owner. A table loop reuses the one fixture instance, so such
// loops clear its changes per case.
class StateVarTest : public ::testing::Test
{
protected:
    CRecordingOwner owner;
};
}  // namespace

// A new variable of a fixed-size single kind holds one zeroed element of that size, e.g. 12 bytes
// for SFVec3f and 32 for SFVec4d, yet reports count 0. Variable-size kinds and every multi kind
// start with no bytes, and both names start empty.
TEST_F(StateVarTest, NewVariableHoldsOneZeroedElementButNoValue)
{
    struct Case
    {
        tDataType type;
        std::size_t bytes;
    };
    const Case cases[] = {{tDataType::SFBool, 1},   {tDataType::SFInt32, 4},
                          {tDataType::SFVec3f, 12}, {tDataType::SFVec4d, 32},
                          {tDataType::SFString, 0}, {tDataType::SFImage, 0},
                          {tDataType::MFInt32, 0},  {tDataType::MFBool, 0}};
    for (const Case& c : cases)
    {
        const CRefPtr<CStateVar> variable = newVariable(c.type, &owner);
        const CFieldValue& value = variable->getValue();
        SCOPED_TRACE(static_cast<int32_t>(c.type));
        EXPECT_EQ(value.mType, c.type);
        EXPECT_EQ(value.mCount, 0);
        EXPECT_EQ(value.mBytes, std::vector<uint8_t>(c.bytes, 0));
        EXPECT_TRUE(variable->getEventStreamName().empty());
        EXPECT_TRUE(variable->getVariableName().empty());
    }
}

TEST_F(StateVarTest, SetAndAppend)
{
    struct Case
    {
        const char* name;
        Start start;
        const char* action;
        CFieldValue operand;
        CFieldValue expected;
        std::size_t notifications;
    };
    const tDataType fresh = tDataType::SFInt32;
    // untouched is what a new SFInt32 variable still holds after an ignored action: one zero int
    // with count 0. The ignored cases therefore also show that the zeroed element is never
    // counted.
    CFieldValue untouched = sfInt(0);
    untouched.mCount = 0;
    // set accepts an operand of the variable's own kind, and a multi operand promotes a single
    // variable. A single operand on a multi variable, an operand of another kind, an unknown name
    // or a wrongly cased name is ignored and sends no notification. A successful append yields a
    // multi value whose element 0 is the held value, unless the variable is new and holds only its
    // zeroed element.
    const Case cases[] = {
        {"set same type", fresh, "set", sfInt(7), sfInt(7), 1},
        {"set other kind is ignored", fresh, "set", sfFloat(1), untouched, 0},
        {"set multi-value promotes", fresh, "set", mfInt({1, 2}), mfInt({1, 2}), 1},
        {"set single-value on multi is ignored", mfInt({1, 2}), "set", sfInt(9), mfInt({1, 2}), 0},
        {"append to new variable drops the zeroed element", fresh, "append", sfInt(5), mfInt({5}), 1},
        {"append to a held value", sfInt(3), "append", sfInt(5), mfInt({3, 5}), 1},
        {"append multi-value", mfInt({1}), "append", mfInt({2, 3}), mfInt({1, 2, 3}), 1},
        {"append strings", sfString("a"), "append", mfString({"b", "c"}), mfString({"a", "b", "c"}), 1},
        {"append one string", mfString({"a"}), "append", sfString("b"), mfString({"a", "b"}), 1},
        {"append other kind is ignored", sfFloat(2), "append", numbers<float>(tDataType::SFVec3f, {1, 2, 3}), sfFloat(2), 0},
        {"action of another kind", sfInt(3), "cat", sfInt(1), sfInt(3), 0},
        {"actions are case-sensitive", sfInt(3), "Set", sfInt(1), sfInt(3), 0},
        {"actions are case-sensitive", sfInt(3), "APPEND", sfInt(1), sfInt(3), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner.changes.clear();
        CRefPtr<CStateVar> variable = c.start.make(&owner);
        CFieldValue operand = c.operand;
        // applyAction returns a pointer to the variable's own value in every case here, including
        // the ignored actions.
        const CFieldValue* result = variable->applyAction(c.action, operand);
        EXPECT_EQ(result, &variable->getValue());
        EXPECT_EQ(describe(*result), describe(c.expected));
        EXPECT_EQ(owner.changes.size(), c.notifications);
    }
}

// set swaps rather than copies: the operand comes back holding the old value 3. The owner is told
// once, with the variable itself as the changed object.
TEST_F(StateVarTest, SetSwapsTheOldValueIntoTheOperand)
{
    CRefPtr<CStateVar> variable = holding(sfInt(3), &owner);
    CFieldValue operand = sfInt(7);
    variable->applyAction("set", operand);
    EXPECT_EQ(components<int32_t>(operand), std::vector<int32_t>{3});
    ASSERT_EQ(owner.changes.size(), 1u);
    EXPECT_EQ(owner.changes[0], variable.get());
}

// After set with mfInt promotes the variable, a later single set(9) is ignored, while a single
// append still adds an element, giving 1, 2, 3.
TEST_F(StateVarTest, OnceMultiValueStaysMultiValue)
{
    CRefPtr<CStateVar> variable = newVariable(tDataType::SFInt32, &owner);
    CFieldValue promote = mfInt({1, 2});
    variable->applyAction("set", promote);
    CFieldValue single = sfInt(9);
    variable->applyAction("set", single);
    CFieldValue more = sfInt(3);
    variable->applyAction("append", more);
    EXPECT_EQ(describe(variable->getValue()), describe(mfInt({1, 2, 3})));
}

TEST_F(StateVarTest, WithoutOwnerActionsChangeTheValueAndTellNobody)
{
    // A null owner is allowed: the value still changes and there is nobody to notify.
    CRefPtr<CStateVar> variable = newVariable(tDataType::SFInt32, nullptr);
    CFieldValue operand = sfInt(4);
    variable->applyAction("set", operand);
    EXPECT_EQ(describe(variable->getValue()), describe(sfInt(4)));
}

TEST_F(StateVarTest, NamesAndOwnerAreKept)
{
    CRefPtr<CStateVar> variable = newVariable(tDataType::SFInt32, &owner);
    variable->setNames("door", "open");
    EXPECT_EQ(variable->getEventStreamName(), "door");
    EXPECT_EQ(variable->getVariableName(), "open");
    // setOwner(nullptr) detaches the fixture's recorder, so the following set must leave
    // owner.changes empty.
    variable->setOwner(nullptr);
    CFieldValue operand = sfInt(1);
    variable->applyAction("set", operand);
    EXPECT_TRUE(owner.changes.empty());
}

// assignValue loads a value as it is, here an MFVec3f into an SFVec3f variable, without notifying
// the owner. The variable takes the multi kind, so a later single set is ignored. A value of
// another kind makes assignValue throw, leaving both the variable and the operand unchanged.
TEST_F(StateVarTest, AssignValueTakesTheKindAndRefusesOthers)
{
    CRefPtr<CStateVar> variable = newVariable(tDataType::SFVec3f, &owner);
    CFieldValue stored = numbers<float>(tDataType::MFVec3f, {1, 2, 3, 4, 5, 6});
    const std::string storedText = describe(stored);
    variable->assignValue(stored);
    EXPECT_EQ(describe(variable->getValue()), storedText);
    EXPECT_TRUE(owner.changes.empty());
    // Multi-value now: a single-value "set" is ignored, an MFVec3f one is taken.
    CFieldValue single = numbers<float>(tDataType::SFVec3f, {9, 9, 9});
    variable->applyAction("set", single);
    EXPECT_EQ(describe(variable->getValue()), storedText);

    CFieldValue other = sfFloat(1);
    EXPECT_THROW(variable->assignValue(other), std::exception);
    EXPECT_EQ(describe(variable->getValue()), storedText);
    EXPECT_EQ(describe(other), describe(sfFloat(1)));
}

// Appending to a Bool variable appends bits: the vector always holds (count + 7) / 8 bytes.
TEST_F(StateVarTest, AppendToBoolAppendsBits)
{
    struct Case
    {
        const char* name;
        Start start;
        CFieldValue operand;
        CFieldValue expected;
    };
    const tDataType fresh = tDataType::SFBool;
    // Traced: a held 0x7F with 7 bits plus an operand 0x03 with 2 bits puts ones at bits 7 and 8,
    // so 0x7F becomes 0xFF, a second byte 0x01 appears and the count is 9. For 0x05 with 3 bits
    // plus two true bits, bits 3 and 4 are set: 0x05 | 0x18 = 0x1D, count 5. A held false bool
    // plus the byte 0x80 sets bit 1, giving 0x02.
    const Case cases[] = {
        {"new variable drops its zeroed byte", fresh, sfBool(true), mfBool({0x01}, 1)},
        {"false bit", fresh, sfBool(false), mfBool({0x00}, 1)},
        {"after a held true", sfBool(true), sfBool(true), mfBool({0x03}, 2)},
        {"any non-zero byte is true", sfBool(false), [] { CFieldValue v = sfBool(true); v.mBytes = {0x80}; return v; }(), mfBool({0x02}, 2)},
        {"into the next byte", mfBool({0xFF}, 8), sfBool(true), mfBool({0xFF, 0x01}, 9)},
        {"bits of a vector", mfBool({0x05}, 3), mfBool({0x03}, 2), mfBool({0x1D}, 5)},
        {"across a byte border", mfBool({0x7F}, 7), mfBool({0x03}, 2), mfBool({0xFF, 0x01}, 9)},
        // Whole-byte logic may set the spare bits; they must not leak into appended bits.
        {"spare bits read as false", mfBool({0xFF}, 3), mfBool({0x00}, 2), mfBool({0x07}, 5)},
        {"bits beyond the operand's count are ignored", mfBool({0x01}, 1), mfBool({0xFF}, 1), mfBool({0x03}, 2)},
        // A count larger than the operand's bytes hold appends only what they hold.
        {"count larger than the bytes", mfBool({}, 0), mfBool({0x01}, 100), mfBool({0x01}, 8)},
        {"empty vector", mfBool({0x01}, 1), mfBool({}, 0), mfBool({0x01}, 1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner.changes.clear();
        CRefPtr<CStateVar> variable = c.start.make(&owner);
        CFieldValue operand = c.operand;
        variable->applyAction("append", operand);
        EXPECT_EQ(describe(variable->getValue()), describe(c.expected));
        // Every append here notifies once, even the empty operand that adds no bit.
        EXPECT_EQ(owner.changes.size(), 1u);
    }
}

// A malformed operand must not leave a partial element behind.
TEST_F(StateVarTest, AppendTakesOnlyWholeElements)
{
    CRefPtr<CStateVar> variable = holding(mfInt({1}), &owner);
    CFieldValue operand = mfInt({2, 3});
    // Resizing to 6 bytes leaves one whole int and two stray bytes. Only the whole element 2 is
    // appended, giving 1, 2.
    operand.mBytes.resize(6);
    variable->applyAction("append", operand);
    EXPECT_EQ(describe(variable->getValue()), describe(mfInt({1, 2})));
}
