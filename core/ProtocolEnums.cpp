/*
 * Gives each protocol enumeration value its log name, and each field type its fixed element size.
 * The four byte-sized enumerations search small tables of code and name pairs, and a code found in
 * none of them gets a fallback string naming its enumeration. Field types are read by code
 * straight from one table of names and sizes, behind a range check.
 */
#include "core/ProtocolEnums.h"

#include <cstddef>

namespace
{
// One table entry: a code as it appears on the wire, and the name that logs show for it.
struct CNamedCode
{
    uint32_t mCode;
    const char* mName;
};

// Linear search; the largest table has 17 entries. The first entry with a matching code wins, and
// a code with no entry returns outOfRange, so the result is never null.
template <size_t N>
const char* lookupName(const CNamedCode (&table)[N], uint32_t code, const char* outOfRange)
{
    for (const CNamedCode& entry : table)
        if (entry.mCode == code)
            return entry.mName;
    return outOfRange;
}

// 'S' and 's' have no name: logs have always shown them as out-of-range.
const CNamedCode kPacketTypeNames[] = {
    {0, "Unknown"},    {'0', "NoOp"},       {'A', "AccessD"},      {'C', "ChatMsgD"},
    {'J', "JoinLeaveD"}, {'L', "Lock"},     {'M', "Locks"},        {'P', "AvPosD"},
    {'T', "Tokens"},   {'c', "ChatMsgU"},   {'e', "Event"},        {'h', "Hello"},
    {'k', "KeepAlive"}, {'l', "LoginU"},    {'m', "DeveloperMsg"}, {'p', "AvPosU"},
    {'q', "Quit"},
};

// 4 (unsupported protocol version) has no name either.
const CNamedCode kQuitReasonNames[] = {
    {0, "Gracefull"}, {1, "ProtocolError"}, {2, "ServerIsShuttingDown"}, {3, "ClientIsClosed"},
};

const CNamedCode kJoinLeaveActionNames[] = {
    {0, "Unknown"}, {1, "Join"}, {2, "Leave"}, {3, "Disappear"}, {4, "Kick"},
};

const CNamedCode kLockMessageTypeNames[] = {
    {0, "Unknown"},     {1, "RequestLock_strongMode"}, {2, "RequestLock_weakMode"},
    {3, "ReleaseLock"}, {4, "LockRefused"},            {5, "LockGranted"},
    {6, "NewLockOwner"}, {7, "LocksReleased"},
};

// Indexed by code 0 to 36.
struct CDataTypeInfo
{
    const char* mName;
    // Bytes of one element, or 0 for types without fixed-size elements; each MF type repeats its
    // SF type's size (SFVec3f and MFVec3f both give 12).
    int32_t mElementSize;
};

// The entry at position code is read directly, so the order must follow the tDataType codes. The
// array's size is tied to kLastDataType.
const CDataTypeInfo kDataTypes[kLastDataType + 1] = {
    {"Unknown", 0},   {"SFBool", 1},       {"MFBool", 0},       {"SFColor", 12},
    {"MFColor", 12},  {"SFColorRGBA", 16}, {"MFColorRGBA", 16}, {"SFDouble", 8},
    {"MFDouble", 8},  {"SFFloat", 4},      {"MFFloat", 4},      {"SFImage", 0},
    {"MFImage", 0},   {"SFInt32", 4},      {"MFInt32", 4},      {"SFNode", 0},
    {"MFNode", 0},    {"SFRotation", 12},  {"MFRotation", 12},  {"SFString", 0},
    {"MFString", 0},  {"SFTime", 8},       {"MFTime", 8},       {"SFVec2d", 16},
    {"MFVec2d", 16},  {"SFVec2f", 8},      {"MFVec2f", 8},      {"SFVec3d", 24},
    {"MFVec3d", 24},  {"SFVec3f", 12},     {"MFVec3f", 12},     {"SFVec4f", 16},
    {"MFVec4f", 16},  {"SFVec4d", 32},     {"MFVec4d", 32},     {"SFBlob", 0},
    {"MFBlob", 0},
};

// Compared as a signed value, so a negative code from a packet gives null rather than an index
// below the array; -1 and 37 both give null.
const CDataTypeInfo* dataTypeInfo(tDataType t)
{
    const int32_t code = static_cast<int32_t>(t);
    return code >= 0 && code <= kLastDataType ? &kDataTypes[code] : nullptr;
}
}  // namespace

const char* toString(tPacketType type)
{
    return lookupName(kPacketTypeNames, static_cast<uint8_t>(type), "out-of-range tPacketType");
}

const char* toString(tQuitReason reason)
{
    return lookupName(kQuitReasonNames, static_cast<uint8_t>(reason), "out-of-range tQuitReason");
}

const char* toString(tJoinLeaveAction action)
{
    return lookupName(kJoinLeaveActionNames, static_cast<uint8_t>(action),
                      "out-of-range tJoinLeaveAction");
}

const char* toString(tLockMessageType type)
{
    return lookupName(kLockMessageTypeNames, static_cast<uint8_t>(type),
                      "out-of-range tLockMessageType");
}

const char* toString(tDataType type)
{
    const CDataTypeInfo* info = dataTypeInfo(type);
    return info ? info->mName : "out-of-range tDataType";
}

// Code 0 (Unknown) has a table entry of size 0, so it gives the same 0 as an out-of-range code.
int32_t fixedElementSize(tDataType t)
{
    const CDataTypeInfo* info = dataTypeInfo(t);
    return info ? info->mElementSize : 0;
}
