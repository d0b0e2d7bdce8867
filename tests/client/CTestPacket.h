#pragma once

#include "tests/client/CTestValue.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using CTestBytes = std::vector<std::uint8_t>;
using CTestVec3 = std::array<float, 3>;

// The token id tables of one client connection. Node and field names travel as token
// references: the first use of a name in one direction is 0, a new id (varU32) and the name;
// later uses are the id alone. The server keeps two id spaces towards a client: its own table
// for packets built for this client alone (header bit 7 clear) and the session-wide table of
// relayed packets (bit 7 set), which a client also learns from the Tokens packet at login.
struct CTestTokenIds
{
    std::map<std::string, std::uint32_t> sent;  // ids this client chose
    std::uint32_t nextSent = 1;
    std::map<std::uint32_t, std::string> own;          // server ids, packets for this client alone
    std::map<std::uint32_t, std::string> sessionWide;  // server ids, relayed packets
};

// Builds one packet: the header byte (the type letter) and the fields in the order written,
// little-endian, strings NUL-terminated. Token references need the client's id table.
class CTestPacketBuilder
{
public:
    explicit CTestPacketBuilder(char type, CTestTokenIds* ids = nullptr);

    CTestPacketBuilder& u8(std::uint8_t v);
    CTestPacketBuilder& u16(std::uint16_t v);
    CTestPacketBuilder& u32(std::uint32_t v);
    CTestPacketBuilder& u64(std::uint64_t v);
    CTestPacketBuilder& f32(float v);
    CTestPacketBuilder& vec3(const CTestVec3& v);
    CTestPacketBuilder& varU32(std::uint32_t v);
    CTestPacketBuilder& str(const std::string& text);
    CTestPacketBuilder& raw(const CTestBytes& bytes);
    CTestPacketBuilder& value(const CTestValue& v);  // type byte and wire bytes
    // The name's token reference (its definition on first use). Throws without an id table.
    CTestPacketBuilder& token(const std::string& name);
    CTestPacketBuilder& nullToken();  // two 0 bytes

    const CTestBytes& bytes() const { return mBytes; }

private:
    CTestBytes mBytes;
    CTestTokenIds* mIds;
};

// Reads the fields of a received packet from a position (1: behind the header byte). Keeps its
// own copy of the bytes, so it may outlive the packet it was made from.
// Every read throws std::runtime_error when the packet ends first. Token references resolve,
// and definitions bind, through the given id map (none: token reads throw).
class CTestPacketReader
{
public:
    explicit CTestPacketReader(CTestBytes packet, std::map<std::uint32_t, std::string>* ids = nullptr,
                               std::size_t start = 1);

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    float f32();
    CTestVec3 vec3();
    std::uint32_t varU32();
    std::string str();  // throws when the NUL is missing
    CTestValue value();
    std::string token();  // throws on the null token
    std::optional<std::string> tokenOrNull();

    bool atEnd() const { return mPos == mPacket.size(); }
    std::size_t remaining() const { return mPacket.size() - mPos; }

private:
    const std::uint8_t* take(std::size_t n);

    CTestBytes mPacket;
    std::map<std::uint32_t, std::string>* mIds;
    std::size_t mPos;
};

// One packet received from the server. Packets that carry token references are decoded on
// receipt, because the definitions in them must be learnt in order:
//   'e' Event:            node, field, value
//   's' StreamStateReply: node, owner (lock owner, 0 for none), fields (name, value), in order
//   'L' Lock:             node (empty for LocksReleased), lockKind, requestId (kinds 4 and 5),
//                         owner (kind 6), nodes (kind 7)
//   'T' Tokens:           nodes (the names, in order); the ids go into the session-wide table
// Other packets are read with body().
struct CTestPacket
{
    char type = 0;             // the header's low 7 bits
    bool sessionWide = false;  // header bit 7
    CTestBytes bytes;          // the whole packet, header byte first

    std::string node;
    std::string field;
    CTestValue value;
    std::uint8_t lockKind = 0;
    std::uint16_t requestId = 0;
    std::uint32_t owner = 0;
    std::vector<std::string> nodes;
    std::vector<std::pair<std::string, CTestValue>> fields;

    // A reader behind the header byte, without token table.
    CTestPacketReader body() const { return CTestPacketReader(bytes); }
    // Type letter, header flag and the bytes in hex, for failure messages.
    std::string describe() const;

    // Decodes the packet's header and, for the types above, its fields, learning token ids.
    // Throws std::runtime_error for an empty or malformed packet.
    static CTestPacket decode(CTestBytes packet, CTestTokenIds& ids);
};
