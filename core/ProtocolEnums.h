#pragma once

#include <cstdint>

// The protocol's enumerations with their codes on the wire, the functions that name their
// values (for log lines), and the helpers that relate single-value and multi-value field types.
//
// Every enumeration can hold any value of its underlying type (a received byte is cast in as it
// is); a value without a name is named "out-of-range <enumeration>".

// The packet type: an ASCII character in the low 7 bits of a packet's first byte.
// U marks a packet that a client sends, D one that the server sends.
enum class tPacketType : uint8_t
{
    Unknown = 0,
    NoOp = '0',
    AccessD = 'A',
    ChatMsgD = 'C',
    JoinLeaveD = 'J',
    Lock = 'L',
    Locks = 'M',
    AvPosD = 'P',
    StreamStateRequest = 'S',
    Tokens = 'T',
    ChatMsgU = 'c',
    Event = 'e',
    Hello = 'h',
    KeepAlive = 'k',
    LoginU = 'l',
    DeveloperMsg = 'm',
    AvPosU = 'p',
    Quit = 'q',
    StreamStateReply = 's',
};

// The reason sent as one byte in a Quit packet.
enum class tQuitReason : uint8_t
{
    Gracefull = 0,
    ProtocolError = 1,
    ServerIsShuttingDown = 2,
    ClientIsClosed = 3,
    UnsupportedProtocolVersion = 4,
};

// The action of a join or leave announcement (one byte), also passed to the session's
// disconnect entries.
enum class tJoinLeaveAction : uint8_t
{
    Unknown = 0,
    Join = 1,
    Leave = 2,
    Disappear = 3,
    Kick = 4,
};

// The kind of a lock message (one byte).
enum class tLockMessageType : uint8_t
{
    Unknown = 0,
    RequestLock_strongMode = 1,
    RequestLock_weakMode = 2,
    ReleaseLock = 3,
    LockRefused = 4,
    LockGranted = 5,
    NewLockOwner = 6,
    LocksReleased = 7,
};

// Field types: odd codes are single-value (SF) types, the next even code is the multi-value (MF)
// type of the same kind. A signed 32-bit code; codes outside 0 to 36 can be held (they come from
// packets and stored values) and are simply not valid types.
enum class tDataType : int32_t
{
    Unknown = 0,
    SFBool = 1,
    MFBool = 2,
    SFColor = 3,
    MFColor = 4,
    SFColorRGBA = 5,
    MFColorRGBA = 6,
    SFDouble = 7,
    MFDouble = 8,
    SFFloat = 9,
    MFFloat = 10,
    SFImage = 11,
    MFImage = 12,
    SFInt32 = 13,
    MFInt32 = 14,
    SFNode = 15,
    MFNode = 16,
    SFRotation = 17,
    MFRotation = 18,
    SFString = 19,
    MFString = 20,
    SFTime = 21,
    MFTime = 22,
    SFVec2d = 23,
    MFVec2d = 24,
    SFVec2f = 25,
    MFVec2f = 26,
    SFVec3d = 27,
    MFVec3d = 28,
    SFVec3f = 29,
    MFVec3f = 30,
    SFVec4f = 31,
    MFVec4f = 32,
    SFVec4d = 33,
    MFVec4d = 34,
    SFBlob = 35,
    MFBlob = 36,
};

// The highest valid tDataType code.
constexpr int32_t kLastDataType = 36;

// Value names. Logs show packet types by these names; 'S' and 's' have none and show as
// out-of-range, as does the quit reason 4.
const char* toString(tPacketType type);
const char* toString(tQuitReason reason);
const char* toString(tJoinLeaveAction action);
const char* toString(tLockMessageType type);
const char* toString(tDataType type);

// The multi-value code of t's kind: t + 1 for an SF code, t for an MF code; 0 stays 0.
// Computed in unsigned 32-bit arithmetic: ((t - 1) | 1) + 1.
constexpr tDataType toMFType(tDataType t)
{
    return static_cast<tDataType>(((static_cast<uint32_t>(t) - 1u) | 1u) + 1u);
}

// The single-value code of t's kind: t for an SF code, t - 1 for an MF code.
// ((t - 1) & ~1) + 1 in unsigned 32-bit arithmetic.
constexpr tDataType toSFType(tDataType t)
{
    return static_cast<tDataType>(((static_cast<uint32_t>(t) - 1u) & ~1u) + 1u);
}

// Odd codes are single-value types.
constexpr bool isSFType(tDataType t) { return (static_cast<uint32_t>(t) & 1u) != 0; }
// Even codes are multi-value types; Unknown (0) counts as multi-value.
constexpr bool isMFType(tDataType t) { return (static_cast<uint32_t>(t) & 1u) == 0; }

// True for the codes 1 to 36.
constexpr bool isValidDataType(tDataType t)
{
    return static_cast<int32_t>(t) >= 1 && static_cast<int32_t>(t) <= kLastDataType;
}

// Bytes of one element of a fixed-size type (1 for SFBool, 12 for SFVec3f, ...); 0 for the types
// without fixed-size elements (MFBool's bit vector, strings, blobs, the types the system never
// builds) and for every code outside 0 to 36.
int32_t fixedElementSize(tDataType t);
