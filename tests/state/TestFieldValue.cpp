/*
 * Checks CFieldValue's own bookkeeping without any variable around it. A value built from a type
 * code keeps that code verbatim with a zero count and classifies it as valid or not and as single
 * or multi. It reports a fixed element size per kind, converts a single value into a one-element
 * or empty multi value, and swaps all its members with another value. Each test walks a table of
 * cases and compares either fields directly or the text that describe renders, so the expected
 * values in the tables are the whole specification.
 */
#include "state/CFieldValue.h"

#include "tests/state/StateTestSupport.h"

#include <gtest/gtest.h>

using namespace statetest;

// Codes are stored unchanged, even invalid ones. In this table 1 is a valid single kind, 36 a
// valid multi kind, 0 and 40 invalid multi codes, and 37 and -1 invalid single codes. isMultiValue
// is checked to be the exact negation of isSingleValue for every row, invalid codes included.
TEST(CFieldValue, KeepsAnyCodeAndTellsValidFromInvalid)
{
    struct Case
    {
        int32_t code;
        bool valid;
        bool single;
    };
    const Case cases[] = {{0, false, false}, {1, true, true},   {36, true, false},
                          {37, false, true}, {40, false, false}, {-1, false, true}};
    for (const Case& c : cases)
    {
        const CFieldValue value(static_cast<tDataType>(c.code));
        SCOPED_TRACE(c.code);
        EXPECT_EQ(static_cast<int32_t>(value.mType), c.code);
        EXPECT_EQ(value.mCount, 0);
        EXPECT_EQ(value.isValidType(), c.valid);
        EXPECT_EQ(value.isSingleValue(), c.single);
        EXPECT_EQ(value.isMultiValue(), !c.single);
    }
}

TEST(CFieldValue, ElementSizesFollowTheKinds)
{
    struct Case
    {
        tDataType type;
        int32_t size;
    };
    // Fixed kinds report their component bytes: SFVec2d is 2 doubles = 16, SFVec4f 4 floats = 16,
    // MFRotation 3 floats = 12 and MFVec4d 4 doubles = 32. SFBool is one byte, but MFBool reports
    // 0 because the multi form is bit-packed. Strings, images, blobs, Unknown and the invalid code
    // 37 also report 0.
    const Case cases[] = {
        {tDataType::Unknown, 0},   {tDataType::SFBool, 1},      {tDataType::MFBool, 0},
        {tDataType::SFColorRGBA, 16}, {tDataType::SFDouble, 8}, {tDataType::SFImage, 0},
        {tDataType::MFRotation, 12}, {tDataType::SFString, 0},  {tDataType::SFVec2d, 16},
        {tDataType::SFVec2f, 8},   {tDataType::MFVec3d, 24},    {tDataType::SFVec4f, 16},
        {tDataType::MFVec4d, 32},  {tDataType::SFBlob, 0},      {static_cast<tDataType>(37), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFieldValue(c.type).fixedElementSize(), c.size) << static_cast<int32_t>(c.type);
}

TEST(CFieldValue, ToMultiValue)
{
    // The three fresh builders mimic what a new variable holds and keep the constructor's count of
    // 0, unlike the helpers' held values. This lets the cases below separate a stale zeroed
    // element or stale strings from a real held element.
    auto freshVec3f = [] {
        CFieldValue value(tDataType::SFVec3f);
        value.mBytes.assign(12, 0);  // a new variable's zeroed element, never given a value
        return value;
    };
    auto freshBool = [] {
        CFieldValue value(tDataType::SFBool);
        value.mBytes = {0};
        return value;
    };
    auto freshString = [] {
        CFieldValue value(tDataType::SFString);
        value.mStrings = {"stale"};
        return value;
    };
    struct Case
    {
        const char* name;
        CFieldValue before;
        CFieldValue expected;
    };
    // With count 0, a vec3f or a string comes out as an empty multi value, while a bool keeps its
    // byte and reports 0 bits. A held vec3f becomes element 0, and a true bool becomes bit 0 with
    // count 1.
    const Case cases[] = {
        {"fresh vec3f drops its zeroed element", freshVec3f(), CFieldValue(tDataType::MFVec3f)},
        {"vec3f element becomes element 0", numbers<float>(tDataType::SFVec3f, {1, 2, 3}),
         numbers<float>(tDataType::MFVec3f, {1, 2, 3})},
        {"string becomes the only entry", sfString("abc"), mfString({"abc"})},
        {"fresh string has no entries", freshString(), CFieldValue(tDataType::MFString)},
        {"true bool is bit 0", sfBool(true), mfBool({1}, 1)},
        {"fresh bool keeps its byte", freshBool(), mfBool({0}, 0)},
    };
    for (const Case& c : cases)
    {
        CFieldValue value = c.before;
        value.toMultiValue();
        EXPECT_EQ(describe(value), describe(c.expected)) << c.name;
    }
}

TEST(CFieldValue, SwapExchangesEveryMember)
{
    CFieldValue text = sfString("abc");
    CFieldValue numbersValue = mfInt({1, 2});
    // Giving the int vector a string as well makes the two values differ in every member, so the
    // describe comparisons below catch any member the swap leaves behind.
    numbersValue.mStrings = {"x"};
    const std::string textBefore = describe(text);
    const std::string numbersBefore = describe(numbersValue);

    text.swap(numbersValue);

    EXPECT_EQ(describe(text), numbersBefore);
    EXPECT_EQ(describe(numbersValue), textBefore);
}
