/*
 * Checks CStateVar::create, which picks a typed variable class for an action name and a field
 * type. With an SFTime type, time-event actions choose the class they work on: toggle gives a
 * CBoolState holding SFBool, inc a CInt32State holding SFInt32. Any other pairing needs a type
 * whose class supports the action. With an empty action, every known kind, single or multi, gets
 * its class, while blobs, Unknown and out-of-range codes get none. Each result is checked for its
 * dynamic class, type, zero count, sole reference and empty name, and the last test drives the new
 * variable with the same action.
 */
#include "state/CTypedStateVar.h"

#include "tests/state/StateTestSupport.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

using namespace statetest;

namespace
{
// The expected result: no variable, or a variable of `cls` holding `type`.
struct Result
{
    bool made;
    std::type_index cls;
    tDataType type;
};

// typeid(void) fills the class slot of kNone. It is never compared, because a null result returns
// before the class check.
const Result kNone{false, typeid(void), tDataType::Unknown};

// made<T>(type) builds the expectation of a variable of dynamic class T holding an empty value of
// that type.
template <typename TState>
Result made(tDataType type)
{
    return {true, typeid(TState), type};
}

void expectResult(const std::string& action, tDataType type, const Result& expected)
{
    SCOPED_TRACE("action '" + action + "' type " + std::to_string(static_cast<int32_t>(type)));
    const CRefPtr<CStateVar> variable(CStateVar::create(action, type));
    // When no variable is expected, this assertion passes, so the explicit null return below is
    // what stops the helper before it dereferences a null pointer.
    ASSERT_EQ(!variable.isNull(), expected.made);
    if (variable.isNull())
        return;
    EXPECT_EQ(std::type_index(typeid(*variable)), expected.cls);
    EXPECT_EQ(variable->getValue().mType, expected.type);
    EXPECT_EQ(variable->getValue().mCount, 0);
    // A reference count of 1 after wrapping shows the caller holds the only reference to the new
    // variable.
    EXPECT_EQ(variable->getRefCount(), 1);
    EXPECT_TRUE(variable->getEventStreamName().empty());
}
}  // namespace

TEST(StateVarFactory, ResultTable)
{
    struct Case
    {
        std::string action;
        tDataType type;
        Result expected;
    };
    // Only an SFTime type lets an action choose another kind: toggle on MFTime or on SFInt32
    // yields nothing. Action names are case-sensitive. A blob, Unknown or an invalid code yields
    // nothing whatever the action.
    const Case cases[] = {
        {"toggle", tDataType::SFTime, made<CBoolState>(tDataType::SFBool)},
        {"setTrue", tDataType::SFTime, made<CBoolState>(tDataType::SFBool)},
        {"setFalse", tDataType::SFTime, made<CBoolState>(tDataType::SFBool)},
        {"inc", tDataType::SFTime, made<CInt32State>(tDataType::SFInt32)},
        {"dec", tDataType::SFTime, made<CInt32State>(tDataType::SFInt32)},
        {"add", tDataType::SFTime, made<CTimeState>(tDataType::SFTime)},
        {"set", tDataType::SFTime, made<CTimeState>(tDataType::SFTime)},
        {"toggle", tDataType::MFTime, kNone},
        {"Toggle", tDataType::SFTime, kNone},
        {"toggle", tDataType::SFBool, made<CBoolState>(tDataType::SFBool)},
        {"toggle", tDataType::SFInt32, kNone},
        {"inc", tDataType::MFInt32, made<CInt32State>(tDataType::MFInt32)},
        {"add", tDataType::SFColor, kNone},
        {"set", tDataType::SFImage, made<CImageState>(tDataType::SFImage)},
        {"set", tDataType::SFNode, made<CNodeState>(tDataType::SFNode)},
        {"cat", tDataType::MFString, made<CStringState>(tDataType::MFString)},
        {"set", tDataType::SFBlob, kNone},
        {"", tDataType::SFBlob, kNone},
        {"", tDataType::MFBlob, kNone},
        {"", tDataType::Unknown, kNone},
        {"", static_cast<tDataType>(37), kNone},
        {"", static_cast<tDataType>(-1), kNone},
    };
    for (const Case& c : cases)
        expectResult(c.action, c.type, c.expected);
}

// Loading from storage (no action) never refuses a type that has a class.
TEST(StateVarFactory, EveryKindHasItsClass)
{
    const Result byKind[] = {
        made<CBoolState>(tDataType::SFBool),         made<CColorState>(tDataType::SFColor),
        made<CColorRGBAState>(tDataType::SFColorRGBA), made<CDoubleState>(tDataType::SFDouble),
        made<CFloatState>(tDataType::SFFloat),       made<CImageState>(tDataType::SFImage),
        made<CInt32State>(tDataType::SFInt32),       made<CNodeState>(tDataType::SFNode),
        made<CRotationState>(tDataType::SFRotation), made<CStringState>(tDataType::SFString),
        made<CTimeState>(tDataType::SFTime),         made<CVec2dState>(tDataType::SFVec2d),
        made<CVec2fState>(tDataType::SFVec2f),       made<CVec3dState>(tDataType::SFVec3d),
        made<CVec3fState>(tDataType::SFVec3f),       made<CVec4fState>(tDataType::SFVec4f),
        made<CVec4dState>(tDataType::SFVec4d),
    };
    // Each single kind is checked, then its multi form via toMFType with the same expected class,
    // so one class serves both forms.
    for (const Result& single : byKind)
    {
        expectResult("", single.type, single);
        Result multi = single;
        multi.type = toMFType(single.type);
        expectResult("", multi.type, multi);
    }
}

// The road of an Event on a field that has no variable yet: make it for the action, then apply.
TEST(StateVarFactory, TimeEventsDriveBoolsAndCounters)
{
    struct Case
    {
        const char* action;
        CFieldValue expected;
    };
    const Case cases[] = {{"toggle", sfBool(true)},   {"setTrue", sfBool(true)},
                          {"setFalse", sfBool(false)}, {"inc", sfInt(1)},
                          {"dec", sfInt(-1)},          {"add", sfTime(1234.5)}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.action);
        CRecordingOwner owner;
        // The variable is created unowned and only then given the recorder, so creation itself
        // sends nothing and exactly one notification comes from the action.
        CRefPtr<CStateVar> variable(CStateVar::create(c.action, tDataType::SFTime));
        ASSERT_FALSE(variable.isNull());
        variable->setOwner(&owner);
        // The time 1234.5 is only a trigger for toggle, inc, dec and the bool setters. Only add
        // uses its number: the new time variable starts from 0, so the result is 1234.5.
        CFieldValue operand = sfTime(1234.5);
        variable->applyAction(c.action, operand);
        EXPECT_EQ(describe(variable->getValue()), describe(c.expected));
        EXPECT_EQ(owner.changes.size(), 1u);
    }
}
