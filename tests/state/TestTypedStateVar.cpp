/*
 * Tests the typed variable classes' own actions on top of set and append. These cover supported
 * action names per kind, integer, floating-point and vector arithmetic, rotations, string
 * concatenation, and bool logic on single values and bit-packed vectors. Most tests build
 * ActionCase tables for runCases, which makes a fresh owned variable per row, applies the action
 * to an operand copy and checks the returned pointer, the describe text and one notification. The
 * last tests feed short or malformed operands and expect no read beyond the operand's bytes and no
 * partial element kept.
 */
#include "state/CTypedStateVar.h"

#include "tests/state/StateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace statetest;

namespace
{
// One action applied to a start value; every own action tells the owner exactly once.
struct ActionCase
{
    const char* name;
    Start start;
    const char* action;
    CFieldValue operand;
    CFieldValue expected;
};

// One notification per row is expected even where the value ends unchanged. An operand of the
// wrong type or a short operand still counts as a handled own action.
void runCases(const ActionCase* begin, const ActionCase* end)
{
    for (const ActionCase* c = begin; c != end; ++c)
    {
        SCOPED_TRACE(c->name);
        CRecordingOwner owner;
        CRefPtr<CStateVar> variable = c->start.make(&owner);
        ASSERT_FALSE(variable.isNull());
        // Asserting support first keeps a refused action from being mistaken for an action that
        // left the value unchanged.
        ASSERT_TRUE(variable->supportsAction(c->action));
        // The operand is copied because actions may modify it, as set does by swapping, and the
        // table rows must stay intact for the next run.
        CFieldValue operand = c->operand;
        const CFieldValue* result = variable->applyAction(c->action, operand);
        EXPECT_EQ(result, &variable->getValue());
        EXPECT_EQ(describe(*result), describe(c->expected));
        EXPECT_EQ(owner.changes.size(), 1u);
    }
}

// The array overload deduces N, so a table needs no separate size.
template <std::size_t N>
void runCases(const ActionCase (&cases)[N])
{
    runCases(cases, cases + N);
}

// Drops the count to 0 to model a new variable's zeroed element that no action has counted. That
// is the result expected when an action on a new variable is refused.
CFieldValue untouched(CFieldValue value)
{
    value.mCount = 0;
    return value;
}

CFieldValue vec3f(float x, float y, float z) { return numbers<float>(tDataType::SFVec3f, {x, y, z}); }

// Wrap-around cases use these limits: inc on kMax gives kMin, and sub 1 from kMin gives kMax.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
}  // namespace

// Every kind, in single and multi form, supports set and append plus exactly its listed own
// actions. The empty name, a different case and a trailing space are refused. Color, ColorRGBA,
// Image and Node have no own actions, Int32 adds inc and dec to add and sub, and String has only
// cat.
TEST(TypedStateVar, SupportsItsOwnActionsAndTheGenericOnes)
{
    struct Case
    {
        tDataType single;
        std::vector<std::string> own;
    };
    const std::vector<std::string> numeric = {"add", "sub"};
    const Case cases[] = {
        {tDataType::SFBool, {"toggle", "setTrue", "setFalse", "and", "or", "inh", "xor", "equ"}},
        {tDataType::SFColor, {}},          {tDataType::SFColorRGBA, {}},
        {tDataType::SFDouble, numeric},    {tDataType::SFFloat, numeric},
        {tDataType::SFImage, {}},          {tDataType::SFInt32, {"add", "sub", "inc", "dec"}},
        {tDataType::SFNode, {}},           {tDataType::SFRotation, numeric},
        {tDataType::SFString, {"cat"}},    {tDataType::SFTime, numeric},
        {tDataType::SFVec2d, numeric},     {tDataType::SFVec2f, numeric},
        {tDataType::SFVec3d, numeric},     {tDataType::SFVec3f, numeric},
        {tDataType::SFVec4f, numeric},     {tDataType::SFVec4d, numeric},
    };
    const std::vector<std::string> everyName = {
        "set", "append", "toggle", "setTrue", "setFalse", "and", "or",  "inh", "xor", "equ",
        "add", "sub",    "inc",    "dec",     "cat",      "",    "Add", "SET", "settrue", "add "};
    for (const Case& c : cases)
    {
        for (tDataType type : {c.single, toMFType(c.single)})
        {
            const CRefPtr<CStateVar> variable = newVariable(type, nullptr);
            for (const std::string& name : everyName)
            {
                // expected is true exactly for the generic pair or a name in the kind's own list,
                // so every name in everyName is checked against every kind.
                const bool expected = name == "set" || name == "append" ||
                                      std::find(c.own.begin(), c.own.end(), name) != c.own.end();
                EXPECT_EQ(variable->supportsAction(name), expected)
                    << "type " << static_cast<int32_t>(type) << " action '" << name << "'";
            }
        }
    }
}

TEST(TypedStateVar, Int32Actions)
{
    // inc and dec take a time of any value, or a true bool, as a trigger and step by 1. A false
    // bool, an int or any other single operand leaves the value. add and sub work element by
    // element; a longer operand extends the vector with its extra elements, and a single operand
    // applies to every element: 1, 2 minus 1 gives 0, 1. An MFInt32 operand with inc only promotes
    // the value, so 4 becomes the one-element vector 4.
    const ActionCase cases[] = {
        {"add to a new variable", tDataType::SFInt32, "add", sfInt(5), sfInt(5)},
        {"sub", sfInt(5), "sub", sfInt(7), sfInt(-2)},
        {"operand of another type changes nothing", tDataType::SFInt32, "add", sfFloat(1), untouched(sfInt(0))},
        {"inc with any time", tDataType::SFInt32, "inc", sfTime(-3.5), sfInt(1)},
        {"inc with a true bool", sfInt(1), "inc", sfBool(true), sfInt(2)},
        {"dec with a false bool changes nothing", sfInt(1), "dec", sfBool(false), sfInt(1)},
        {"inc with an int changes nothing", sfInt(1), "inc", sfInt(5), sfInt(1)},
        {"inc wraps", sfInt(kMax), "inc", sfTime(0), sfInt(kMin)},
        {"sub wraps", sfInt(kMin), "sub", sfInt(1), sfInt(kMax)},
        {"element by element", mfInt({1, 2, 3}), "add", mfInt({10, 20}), mfInt({11, 22, 3})},
        {"a longer operand extends", mfInt({1}), "add", mfInt({10, 20}), mfInt({11, 20})},
        {"single operand on every element", mfInt({1, 2}), "sub", sfInt(1), mfInt({0, 1})},
        {"new single variable promoted, extended, added", tDataType::SFInt32, "add", mfInt({4, 5}), mfInt({4, 5})},
        {"inc every element", mfInt({1, kMax}), "inc", sfTime(9), mfInt({2, kMin})},
        {"dec every element", mfInt({1, 2}), "dec", sfBool(true), mfInt({0, 1})},
        {"inc with the kind's multi-value type only promotes", sfInt(4), "inc", mfInt({7}), mfInt({4})},
    };
    runCases(cases);
}

TEST(TypedStateVar, FloatingPointAndVectorActions)
{
    // Arithmetic is per component: 1, 2, 3 minus 1, 1, 1 gives 0, 1, 2. The time kind takes only
    // time operands and vec3f only vec3f. A single vec2d operand applies to each pair: 1, 2, 3, 4
    // plus 10, 20 gives 11, 22, 13, 24. A longer vec4f operand under sub extends the vector with
    // the negated extra element, -5, -6, -7, -8.
    const ActionCase cases[] = {
        {"vec3f sub", vec3f(1, 2, 3), "sub", vec3f(1, 1, 1), vec3f(0, 1, 2)},
        // 2^24 + 1 has no 32-bit float: float kinds round after each operation, double kinds do not.
        {"float rounds to 32 bits", sfFloat(16777216.0f), "add", sfFloat(1.0f), sfFloat(16777216.0f)},
        {"vec2f rounds to 32 bits", numbers<float>(tDataType::SFVec2f, {16777216.0f, 1}), "add",
         numbers<float>(tDataType::SFVec2f, {1, 1}), numbers<float>(tDataType::SFVec2f, {16777216.0f, 2})},
        {"double keeps 64 bits", numbers<double>(tDataType::SFDouble, {16777216.0}), "add",
         numbers<double>(tDataType::SFDouble, {1}), numbers<double>(tDataType::SFDouble, {16777217.0})},
        {"time", sfTime(10.5), "sub", sfTime(0.25), sfTime(10.25)},
        {"time with a float changes nothing", sfTime(10.5), "add", sfFloat(1), sfTime(10.5)},
        {"multi time", numbers<double>(tDataType::MFTime, {1, 2}), "add", sfTime(1),
         numbers<double>(tDataType::MFTime, {2, 3})},
        {"vec2d element by element", numbers<double>(tDataType::MFVec2d, {1, 2, 3, 4}), "add",
         numbers<double>(tDataType::MFVec2d, {10, 20}), numbers<double>(tDataType::MFVec2d, {11, 22, 3, 4})},
        {"vec2d single operand on every element", numbers<double>(tDataType::MFVec2d, {1, 2, 3, 4}), "add",
         numbers<double>(tDataType::SFVec2d, {10, 20}), numbers<double>(tDataType::MFVec2d, {11, 22, 13, 24})},
        {"vec3d new variable", tDataType::SFVec3d, "sub", numbers<double>(tDataType::SFVec3d, {1, 2, 3}),
         numbers<double>(tDataType::SFVec3d, {-1, -2, -3})},
        {"vec4f", numbers<float>(tDataType::MFVec4f, {1, 1, 1, 1}), "sub",
         numbers<float>(tDataType::MFVec4f, {1, 2, 3, 4, 5, 6, 7, 8}),
         numbers<float>(tDataType::MFVec4f, {0, -1, -2, -3, -5, -6, -7, -8})},
        {"vec4d", numbers<double>(tDataType::SFVec4d, {1, 2, 3, 4}), "add",
         numbers<double>(tDataType::SFVec4d, {4, 3, 2, 1}), numbers<double>(tDataType::SFVec4d, {5, 5, 5, 5})},
        {"vec3f with a vec3d changes nothing", vec3f(1, 2, 3), "add",
         numbers<double>(tDataType::SFVec3d, {1, 1, 1}), vec3f(1, 2, 3)},
    };
    runCases(cases);
}

TEST(TypedStateVar, RotationsAreCarriedNotCombined)
{
    auto rotations = [](std::initializer_list<float> components) {
        return numbers<float>(tDataType::MFRotation, components);
    };
    const CFieldValue axis = numbers<float>(tDataType::SFRotation, {0, 1.5f, 0});
    // add and sub do not combine rotations. A held rotation keeps its components, and a new one
    // keeps zeros but is counted. Extra operand elements add zero rotations, and a single operand
    // leaves each element as it was, yet every row still notifies once.
    const ActionCase cases[] = {
        {"held rotation keeps its value", axis, "add", numbers<float>(tDataType::SFRotation, {1, 1, 1}), axis},
        {"new rotation gets a count", tDataType::SFRotation, "sub", axis,
         numbers<float>(tDataType::SFRotation, {0, 0, 0})},
        {"longer operand adds zero rotations", rotations({1, 2, 3}), "add",
         rotations({7, 7, 7, 8, 8, 8, 9, 9, 9}), rotations({1, 2, 3, 0, 0, 0, 0, 0, 0})},
        {"single operand on every element", rotations({1, 2, 3, 4, 5, 6}), "sub", axis,
         rotations({1, 2, 3, 4, 5, 6})},
    };
    runCases(cases);
}

TEST(TypedStateVar, StringCat)
{
    // cat appends the operand's text to the held text. On multi values it pairs entries by index
    // and appends extra operand entries whole. A single operand is added to every entry: a, b cat
    // z gives az, bz. A single variable given a multi operand is promoted first.
    const ActionCase cases[] = {
        {"single", sfString("a"), "cat", sfString("b"), sfString("ab")},
        {"new single", tDataType::SFString, "cat", sfString("x"), sfString("x")},
        {"single with another type changes nothing", sfString("a"), "cat", sfInt(1), sfString("a")},
        {"entry by entry", mfString({"a", "b"}), "cat", mfString({"x"}), mfString({"ax", "b"})},
        {"extra operand entries are appended", mfString({"a"}), "cat", mfString({"x", "y"}), mfString({"ax", "y"})},
        {"single operand on every entry", mfString({"a", "b"}), "cat", sfString("z"), mfString({"az", "bz"})},
        {"single variable promoted by a multi operand", sfString("a"), "cat", mfString({"x", "y"}),
         mfString({"ax", "y"})},
    };
    runCases(cases);
}

TEST(TypedStateVar, SingleBoolLogic)
{
    // Results for (v, o) = (F, F), (F, T), (T, F), (T, T).
    struct Row
    {
        const char* action;
        bool results[4];
    };
    // Each row lists four results in (F, F), (F, T), (T, F), (T, T) order. inh is v and not o, so
    // only (T, F) is true, while equ is true where both agree.
    const Row rows[] = {{"and", {false, false, false, true}},
                        {"or", {false, true, true, true}},
                        {"inh", {false, false, true, false}},
                        {"xor", {false, true, true, false}},
                        {"equ", {true, false, false, true}}};
    for (const Row& row : rows)
    {
        for (int i = 0; i < 4; ++i)
        {
            // Any non-zero byte is TRUE; results are stored as 0 or 1.
            CFieldValue v = sfBool(false);
            // Bit 1 of i picks v and bit 0 picks o, so i = 2 is v true, o false, the third entry
            // of each row. The bytes 0x40 and 0x80 test that non-zero values other than 1 count as
            // true.
            v.mBytes = {static_cast<uint8_t>(i & 2 ? 0x40 : 0)};
            CFieldValue o = sfBool(false);
            o.mBytes = {static_cast<uint8_t>(i & 1 ? 0x80 : 0)};
            const ActionCase c{row.action, v, row.action, o, sfBool(row.results[i])};
            SCOPED_TRACE(i);
            runCases(&c, &c + 1);
        }
    }
}

TEST(TypedStateVar, BoolActions)
{
    // toggle, setTrue and setFalse take a time as trigger and ignore a bool; the logic actions
    // take a bool and ignore a time. On a multi value, a single bool operand is spread over whole
    // bytes: xor true and equ false both invert 0x0F, 0xF0 to 0xF0, 0x0F. A shorter vector operand
    // changes only the bytes it covers: 0x0F, 0xF0 and 0x01 gives 0x01, 0xF0. setTrue on 3 bits
    // writes 0xFF, and toggle flips 0x01 to 0xFE, so whole-byte actions may set spare bits beyond
    // the count.
    const ActionCase cases[] = {
        {"toggle false", sfBool(false), "toggle", sfTime(123), sfBool(true)},
        {"toggle a new variable", tDataType::SFBool, "toggle", sfTime(0), sfBool(true)},
        {"toggle with a bool changes nothing", sfBool(false), "toggle", sfBool(true), sfBool(false)},
        {"setTrue", tDataType::SFBool, "setTrue", sfTime(0), sfBool(true)},
        {"setFalse", sfBool(true), "setFalse", sfTime(0), sfBool(false)},
        {"and with a time changes nothing", sfBool(true), "and", sfTime(0), sfBool(true)},
        // Multi-value: whole bytes, the bit count unchanged.
        {"multi or true", mfBool({0x0F, 0xF0}, 16), "or", sfBool(true), mfBool({0xFF, 0xFF}, 16)},
        {"multi or false", mfBool({0x0F, 0xF0}, 16), "or", sfBool(false), mfBool({0x0F, 0xF0}, 16)},
        {"multi and false", mfBool({0x0F, 0xF0}, 16), "and", sfBool(false), mfBool({0x00, 0x00}, 16)},
        {"multi and true", mfBool({0x0F, 0xF0}, 16), "and", sfBool(true), mfBool({0x0F, 0xF0}, 16)},
        {"multi inh true", mfBool({0x0F, 0xF0}, 16), "inh", sfBool(true), mfBool({0x00, 0x00}, 16)},
        {"multi xor true", mfBool({0x0F, 0xF0}, 16), "xor", sfBool(true), mfBool({0xF0, 0x0F}, 16)},
        {"multi xor false", mfBool({0x0F, 0xF0}, 16), "xor", sfBool(false), mfBool({0x0F, 0xF0}, 16)},
        {"multi equ false", mfBool({0x0F, 0xF0}, 16), "equ", sfBool(false), mfBool({0xF0, 0x0F}, 16)},
        {"multi equ true", mfBool({0x0F, 0xF0}, 16), "equ", sfBool(true), mfBool({0x0F, 0xF0}, 16)},
        {"byte by byte, shorter operand", mfBool({0x0F, 0xF0}, 16), "and", mfBool({0x01}, 8), mfBool({0x01, 0xF0}, 16)},
        {"byte by byte xor", mfBool({0x0F, 0xF0}, 16), "xor", mfBool({0xFF, 0x11}, 16), mfBool({0xF0, 0xE1}, 16)},
        {"byte by byte inh", mfBool({0x0F}, 8), "inh", mfBool({0x05}, 8), mfBool({0x0A}, 8)},
        {"byte by byte equ", mfBool({0x0F}, 8), "equ", mfBool({0x05}, 8), mfBool({0xF5}, 8)},
        {"setTrue sets exactly the held bytes", mfBool({0x00}, 3), "setTrue", sfTime(0), mfBool({0xFF}, 3)},
        {"toggle every byte", mfBool({0x0F, 0x01}, 9), "toggle", sfTime(0), mfBool({0xF0, 0xFE}, 9)},
        {"setFalse every byte", mfBool({0x0F, 0x01}, 9), "setFalse", sfTime(0), mfBool({0x00, 0x00}, 9)},
        {"multi toggle with a bool changes nothing", mfBool({0x0F}, 8), "toggle", sfBool(true), mfBool({0x0F}, 8)},
        {"multi and with a time changes nothing", mfBool({0x0F}, 8), "and", sfTime(0), mfBool({0x0F}, 8)},
    };
    runCases(cases);
}

// A longer operand extends the vector and the variable takes the operand's bit count; the bits
// it gains read as FALSE, whatever whole-byte logic had left in the spare bits before.
TEST(TypedStateVar, LongerBoolVectorRaisesTheBitCount)
{
    // Traced for or: 0xFF with 3 bits has its spare bits read as zero, giving 0x07; the operand's
    // 0x00, 0x01 is or-ed in and the count becomes 9. In the last row the operand claims 40 bits
    // but holds one byte, so the count is cut to 8 and 0x01 | 0x02 gives 0x03.
    const ActionCase cases[] = {
        {"or", mfBool({0xFF}, 3), "or", mfBool({0x00, 0x01}, 9), mfBool({0x07, 0x01}, 9)},
        {"equ", mfBool({0x01}, 1), "equ", mfBool({0x01, 0x00}, 10), mfBool({0xFF, 0xFF}, 10)},
        {"new single variable promoted", tDataType::SFBool, "or", mfBool({0x05}, 3), mfBool({0x05}, 3)},
        {"count beyond the operand's bytes is cut", mfBool({0x01}, 1), "or", mfBool({0x02}, 40),
         mfBool({0x03}, 8)},
    };
    runCases(cases);
}

// Operands that a broken peer might send must neither be read beyond their bytes nor leave
// partial elements behind.
TEST(TypedStateVar, ShortOperandsChangeNothing)
{
    // Each operand is cut below what it claims. noElement has no bytes and partial holds one int
    // plus two stray bytes. emptyBool has no byte, and shortVector holds two of a vec3f's three
    // floats.
    CFieldValue noElement = sfInt(5);
    noElement.mBytes.clear();
    CFieldValue partial = mfInt({10, 20});
    partial.mBytes.resize(6);
    CFieldValue emptyBool = sfBool(true);
    emptyBool.mBytes.clear();
    CFieldValue shortVector = vec3f(1, 1, 1);
    shortVector.mBytes.resize(8);
    // Only whole elements take part: partial adds its first int 10 to 1, giving 11, and its stray
    // bytes are dropped. The other rows leave the value as it was, yet still notify once through
    // runCases.
    const ActionCase cases[] = {
        {"single without an element", sfInt(3), "add", noElement, sfInt(3)},
        {"multi with a single operand without an element", mfInt({3}), "add", noElement, mfInt({3})},
        {"only whole operand elements", mfInt({1}), "add", partial, mfInt({11})},
        {"bool without a byte", sfBool(true), "and", emptyBool, sfBool(true)},
        {"inc with a bool without a byte", sfInt(1), "inc", emptyBool, sfInt(1)},
        {"short vector", vec3f(1, 2, 3), "add", shortVector, vec3f(1, 2, 3)},
    };
    runCases(cases);
}

TEST(TypedStateVar, KindsWithoutOwnActionsOnlySetAndAppend)
{
    // This test calls applyAction directly instead of runCases, because runCases asserts support
    // and SFColor has no add.
    CRecordingOwner owner;
    CRefPtr<CStateVar> colour = newVariable(tDataType::SFColor, &owner);
    const CFieldValue red = numbers<float>(tDataType::SFColor, {1, 0, 0});
    CFieldValue operand = red;
    // The refused add sends no notification, while the set and append below notify once each,
    // append turning the colour into an MFColor of two colours.
    colour->applyAction("add", operand);
    EXPECT_TRUE(owner.changes.empty());
    colour->applyAction("set", operand);
    EXPECT_EQ(describe(colour->getValue()), describe(red));
    CFieldValue more = numbers<float>(tDataType::SFColor, {0, 1, 0});
    colour->applyAction("append", more);
    EXPECT_EQ(describe(colour->getValue()), describe(numbers<float>(tDataType::MFColor, {1, 0, 0, 0, 1, 0})));
    EXPECT_EQ(owner.changes.size(), 2u);
}

// A value taken by "set" without its element must not be read beyond its bytes later.
TEST(TypedStateVar, ActionAfterSettingAValueWithoutItsElementStartsFromZero)
{
    CRefPtr<CStateVar> variable = newVariable(tDataType::SFInt32, nullptr);
    CFieldValue empty = sfInt(0);
    empty.mBytes.clear();
    // Setting an SFInt32 operand with no bytes leaves the variable without an element. The
    // following add then starts from zero, so the result is 5.
    variable->applyAction("set", empty);
    CFieldValue five = sfInt(5);
    variable->applyAction("add", five);
    EXPECT_EQ(describe(variable->getValue()), describe(sfInt(5)));
}
