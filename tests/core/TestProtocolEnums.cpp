/*
 * Checks the protocol enums' names and helpers against tables of raw codes. Each row casts a code
 * into the enum and compares the text `toString` gives. For `tDataType` each row also checks
 * `fixedElementSize`, `isValidDataType` and the pairing of single and multi types. Codes with no
 * name must read as "out-of-range <enum>", so the tables fix both the names and the fallback text.
 */
#include "core/ProtocolEnums.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <type_traits>

namespace
{
// `Enum` only ties a case list to the matching `expectNames` instance. `code` is unsigned, so both
// character literals such as 'A' and bytes such as 0xE5 fit in one field.
template <class Enum>
struct NameCase
{
    unsigned code;
    const char* name;
};

template <class Enum>
void expectNames(std::initializer_list<NameCase<Enum>> cases)
{
    using Underlying = std::underlying_type_t<Enum>;
    // The code is narrowed to the enum's underlying type before the cast, so the value tested is
    // one that type can hold. The streamed code tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(toString(static_cast<Enum>(static_cast<Underlying>(c.code)))), c.name)
            << "code " << c.code;
}
}  // namespace

TEST(ProtocolEnums, PacketTypeNames)
{
    expectNames<tPacketType>({
        {0, "Unknown"}, {'0', "NoOp"}, {'A', "AccessD"}, {'C', "ChatMsgD"}, {'J', "JoinLeaveD"},
        {'L', "Lock"}, {'M', "Locks"}, {'P', "AvPosD"}, {'T', "Tokens"}, {'c', "ChatMsgU"},
        {'e', "Event"}, {'h', "Hello"}, {'k', "KeepAlive"}, {'l', "LoginU"}, {'m', "DeveloperMsg"},
        {'p', "AvPosU"}, {'q', "Quit"},
        // Stream-state packets have codes but no names.
        {'S', "out-of-range tPacketType"}, {'s', "out-of-range tPacketType"},
        {0x99, "out-of-range tPacketType"}, {'x', "out-of-range tPacketType"},
        {0xE5, "out-of-range tPacketType"},
    });
    // The stream-state packets exist as enumerators, 'S' is 0x53 and 's' is 0x73, even though the
    // table above expects them to print as out-of-range.
    EXPECT_EQ(static_cast<uint8_t>(tPacketType::StreamStateRequest), 0x53);
    EXPECT_EQ(static_cast<uint8_t>(tPacketType::StreamStateReply), 0x73);
}

TEST(ProtocolEnums, QuitJoinLeaveAndLockNames)
{
    expectNames<tQuitReason>({
        {0, "Gracefull"}, {1, "ProtocolError"}, {2, "ServerIsShuttingDown"},
        {3, "ClientIsClosed"}, {4, "out-of-range tQuitReason"}, {200, "out-of-range tQuitReason"},
    });
    // Code 4 has an enumerator, yet `toString` is expected to report it as out-of-range like 200.
    EXPECT_EQ(static_cast<uint8_t>(tQuitReason::UnsupportedProtocolVersion), 4);
    expectNames<tJoinLeaveAction>({
        {0, "Unknown"}, {1, "Join"}, {2, "Leave"}, {3, "Disappear"}, {4, "Kick"},
        {5, "out-of-range tJoinLeaveAction"},
    });
    expectNames<tLockMessageType>({
        {0, "Unknown"}, {1, "RequestLock_strongMode"}, {2, "RequestLock_weakMode"},
        {3, "ReleaseLock"}, {4, "LockRefused"}, {5, "LockGranted"}, {6, "NewLockOwner"},
        {7, "LocksReleased"}, {8, "out-of-range tLockMessageType"},
    });
}

TEST(ProtocolEnums, DataTypeTable)
{
    struct Row
    {
        int32_t code;
        const char* name;
        int32_t elementSize;
    };
    // Sizes are in bytes. A size of 0 marks a type with no fixed element size, such as strings,
    // nodes, images, blobs and `MFBool`. Each single type and its multi partner share a size, for
    // example `SFVec3d` and `MFVec3d` are both 24.
    const Row rows[] = {
        {0, "Unknown", 0},    {1, "SFBool", 1},       {2, "MFBool", 0},       {3, "SFColor", 12},
        {4, "MFColor", 12},   {5, "SFColorRGBA", 16}, {6, "MFColorRGBA", 16}, {7, "SFDouble", 8},
        {8, "MFDouble", 8},   {9, "SFFloat", 4},      {10, "MFFloat", 4},     {11, "SFImage", 0},
        {12, "MFImage", 0},   {13, "SFInt32", 4},     {14, "MFInt32", 4},     {15, "SFNode", 0},
        {16, "MFNode", 0},    {17, "SFRotation", 12}, {18, "MFRotation", 12}, {19, "SFString", 0},
        {20, "MFString", 0},  {21, "SFTime", 8},      {22, "MFTime", 8},      {23, "SFVec2d", 16},
        {24, "MFVec2d", 16},  {25, "SFVec2f", 8},     {26, "MFVec2f", 8},     {27, "SFVec3d", 24},
        {28, "MFVec3d", 24},  {29, "SFVec3f", 12},    {30, "MFVec3f", 12},    {31, "SFVec4f", 16},
        {32, "MFVec4f", 16},  {33, "SFVec4d", 32},    {34, "MFVec4d", 32},    {35, "SFBlob", 0},
        {36, "MFBlob", 0},
        // Codes from outside the system: named out-of-range, no element size.
        {37, "out-of-range tDataType", 0}, {-1, "out-of-range tDataType", 0},
        {1000000, "out-of-range tDataType", 0}, {INT32_MIN, "out-of-range tDataType", 0},
    };
    for (const Row& row : rows)
    {
        const auto t = static_cast<tDataType>(row.code);
        EXPECT_STREQ(toString(t), row.name) << row.code;
        EXPECT_EQ(fixedElementSize(t), row.elementSize) << row.code;
        // Only codes 1 to 36 are valid, so `Unknown` (0) fails just as 37, -1 and `INT32_MIN` do.
        EXPECT_EQ(isValidDataType(t), row.code >= 1 && row.code <= 36) << row.code;
    }
}

TEST(ProtocolEnums, SingleAndMultiValueHelpers)
{
    // Odd codes 1 to 35 are single types and each one's multi type is the next code, for example
    // 29 `SFVec3f` and 30 `MFVec3f`.
    for (int32_t sf = 1; sf <= 35; sf += 2)
    {
        const auto single = static_cast<tDataType>(sf);
        const auto multi = static_cast<tDataType>(sf + 1);
        EXPECT_EQ(toMFType(single), multi) << sf;
        EXPECT_EQ(toMFType(multi), multi) << sf;
        EXPECT_EQ(toSFType(single), single) << sf;
        EXPECT_EQ(toSFType(multi), single) << sf;
        EXPECT_TRUE(isSFType(single) && !isMFType(single)) << sf;
        EXPECT_TRUE(isMFType(multi) && !isSFType(multi)) << sf;
    }
    EXPECT_EQ(toMFType(tDataType::SFBool), tDataType::MFBool);
    EXPECT_EQ(toMFType(tDataType::SFBlob), tDataType::MFBlob);
    EXPECT_EQ(toSFType(tDataType::MFVec3f), tDataType::SFVec3f);
    EXPECT_TRUE(isSFType(tDataType::SFString));
    EXPECT_FALSE(isMFType(tDataType::SFString));
    // `Unknown` maps to itself and counts as a multi type; the test fixes that behaviour.
    EXPECT_EQ(toMFType(tDataType::Unknown), tDataType::Unknown);
    EXPECT_TRUE(isMFType(tDataType::Unknown));
}
