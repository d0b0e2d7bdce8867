/*
 * Encodes packets for sending and decodes the server's packets. The builder appends fields to a
 * byte vector that starts with the type byte, and it assigns a new id to a name the first time the
 * name is referenced. The reader walks its own copy of a packet with a bounds-checked cursor,
 * resolving and recording token ids in the map it was given. decode splits the header byte, picks
 * the own or session-wide id table by bit 7, and reads the fields of the token-carrying types at
 * once, so definitions are learnt in arrival order.
 */
#include "tests/client/CTestPacket.h"

#include "tests/client/ClientWire.h"

#include <cstring>
#include <stdexcept>

using clientwire::put;
using clientwire::putVarU32;

// The header byte is the type letter as given; ids may be null for packets without token
// references.
CTestPacketBuilder::CTestPacketBuilder(char type, CTestTokenIds* ids) : mBytes{static_cast<std::uint8_t>(type)}, mIds(ids) {}

CTestPacketBuilder& CTestPacketBuilder::u8(std::uint8_t v) { return mBytes.push_back(v), *this; }
CTestPacketBuilder& CTestPacketBuilder::u16(std::uint16_t v) { return put(mBytes, v), *this; }
CTestPacketBuilder& CTestPacketBuilder::u32(std::uint32_t v) { return put(mBytes, v), *this; }
CTestPacketBuilder& CTestPacketBuilder::u64(std::uint64_t v) { return put(mBytes, v), *this; }
CTestPacketBuilder& CTestPacketBuilder::f32(float v) { return put(mBytes, v), *this; }
CTestPacketBuilder& CTestPacketBuilder::varU32(std::uint32_t v) { return putVarU32(mBytes, v), *this; }
CTestPacketBuilder& CTestPacketBuilder::nullToken() { return u8(0).u8(0); }

CTestPacketBuilder& CTestPacketBuilder::vec3(const CTestVec3& v)
{
    for (float f : v)
        f32(f);
    return *this;
}

CTestPacketBuilder& CTestPacketBuilder::str(const std::string& text)
{
    mBytes.insert(mBytes.end(), text.begin(), text.end());
    return u8(0);
}

CTestPacketBuilder& CTestPacketBuilder::raw(const CTestBytes& bytes)
{
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
}

CTestPacketBuilder& CTestPacketBuilder::value(const CTestValue& v) { return u8(v.type).raw(v.wire); }

// Ids are per name and per connection. The first reference defines id nextSent, which starts at 1,
// so 0 stays free as the definition marker; later references send the id alone.
CTestPacketBuilder& CTestPacketBuilder::token(const std::string& name)
{
    if (!mIds)
        throw std::logic_error("token reference without an id table");
    const auto known = mIds->sent.find(name);
    if (known != mIds->sent.end())
        return varU32(known->second);
    const std::uint32_t id = mIds->nextSent++;
    mIds->sent.emplace(name, id);
    return u8(0).varU32(id).str(name);
}

CTestPacketReader::CTestPacketReader(CTestBytes packet, std::map<std::uint32_t, std::string>* ids,
                                     std::size_t start)
    : mPacket(std::move(packet)), mIds(ids), mPos(start)
{
}

const std::uint8_t* CTestPacketReader::take(std::size_t n)
{
    // Testing mPos first keeps the unsigned subtraction from wrapping.
    if (mPos > mPacket.size() || n > mPacket.size() - mPos)
        throw std::runtime_error("packet from the server ends before its fields");
    const std::uint8_t* at = mPacket.data() + mPos;
    mPos += n;
    return at;
}

template <class T>
static T readLE(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

std::uint8_t CTestPacketReader::u8() { return *take(1); }
std::uint16_t CTestPacketReader::u16() { return readLE<std::uint16_t>(take(2)); }
std::uint32_t CTestPacketReader::u32() { return readLE<std::uint32_t>(take(4)); }
std::uint64_t CTestPacketReader::u64() { return readLE<std::uint64_t>(take(8)); }
float CTestPacketReader::f32() { return readLE<float>(take(4)); }
CTestVec3 CTestPacketReader::vec3() { return {f32(), f32(), f32()}; }

std::uint32_t CTestPacketReader::varU32()
{
    // Seven bits per byte, most significant group first, with bit 7 marking a following byte: 81
    // 00 gives 128. A continuation past five bytes, or a value above 32 bits, throws.
    std::uint64_t v = 0;
    for (int i = 0; i < 5; ++i)
    {
        const std::uint8_t b = u8();
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80))
        {
            if (v > 0xFFFFFFFFu)
                break;
            return static_cast<std::uint32_t>(v);
        }
    }
    throw std::runtime_error("variable-length integer from the server does not fit 32 bits");
}

std::string CTestPacketReader::str()
{
    std::size_t end = mPos;
    while (end < mPacket.size() && mPacket[end] != 0)
        ++end;
    if (end >= mPacket.size())
        throw std::runtime_error("string from the server without its NUL");
    std::string text(mPacket.begin() + static_cast<std::ptrdiff_t>(mPos), mPacket.begin() + static_cast<std::ptrdiff_t>(end));
    mPos = end + 1;
    return text;
}

CTestValue CTestPacketReader::value()
{
    const std::uint8_t type = u8();
    // The value's wire bytes begin after the type byte and include the u16 element count of even
    // types; odd types carry one element and no count.
    const std::size_t start = mPos;
    const std::uint16_t count = (type % 2 == 0) ? u16() : 1;
    const std::size_t element = CTestValue::elementSize(type);
    // Sizing by kind: an even type with count 3 and 4-byte elements spans 2 + 12 bytes, ten packed
    // MFBool flags take 2 bytes, and an SFBlob spans its varU32 length plus that many bytes.
    if (element != 0)
        take(count * element);
    else if (type == 2)  // MFBool: packed bits
        take((count + 7u) / 8u);
    else if (type == 19 || type == 20)  // SFString, MFString
        for (std::uint16_t i = 0; i < count; ++i)
            str();
    else if (type == 35)  // SFBlob
        take(varU32());
    else
        throw std::runtime_error("field value of a type without packet form: " + std::to_string(type));
    return CTestValue::raw(type, CTestBytes(mPacket.begin() + static_cast<std::ptrdiff_t>(start),
                                            mPacket.begin() + static_cast<std::ptrdiff_t>(mPos)));
}

std::optional<std::string> CTestPacketReader::tokenOrNull()
{
    if (!mIds)
        throw std::logic_error("token reference without an id table");
    // A nonzero id must already be defined in this table. A 0 introduces either a definition (new
    // id, then name) or, when followed by another 0, the null token.
    const std::uint32_t id = varU32();
    if (id != 0)
    {
        const auto known = mIds->find(id);
        if (known == mIds->end())
            throw std::runtime_error("token id " + std::to_string(id) + " the server never defined");
        return known->second;
    }
    const std::uint32_t newId = varU32();
    if (newId == 0)
        return std::nullopt;
    // A definition replaces any name the id held before.
    std::string name = str();
    (*mIds)[newId] = name;
    return name;
}

std::string CTestPacketReader::token()
{
    std::optional<std::string> name = tokenOrNull();
    if (!name)
        throw std::runtime_error("null token where a name was expected");
    return *name;
}

std::string CTestPacket::describe() const
{
    // Type bytes outside printable ASCII print as '?', and '*' marks a session-wide packet.
    return std::string("'") + (type >= 32 && type < 127 ? type : '?') + "'" + (sessionWide ? "*" : "") + " ["
           + clientwire::hex(bytes) + "]";
}

CTestPacket CTestPacket::decode(CTestBytes packet, CTestTokenIds& ids)
{
    if (packet.empty())
        throw std::runtime_error("empty packet from the server");
    CTestPacket p;
    p.bytes = std::move(packet);
    p.type = static_cast<char>(p.bytes[0] & 0x7F);
    p.sessionWide = (p.bytes[0] & 0x80) != 0;
    CTestPacketReader r(p.bytes, p.sessionWide ? &ids.sessionWide : &ids.own);
    switch (p.type)
    {
    case 'e':
        p.node = r.token();
        p.field = r.token();
        p.value = r.value();
        break;
    case 's':
        p.node = r.token();
        p.owner = r.varU32();
        // The field list ends at the null token; each field's name is read before its value, so
        // definitions bind in wire order.
        while (std::optional<std::string> field = r.tokenOrNull())
            p.fields.emplace_back(*field, r.value());
        break;
    case 'L':
        // LocksReleased carries the null token, which becomes an empty node name.
        p.node = r.tokenOrNull().value_or("");
        p.lockKind = r.u8();
        if (p.lockKind == 4 || p.lockKind == 5)
            p.requestId = r.u16();
        else if (p.lockKind == 6)
            p.owner = r.u32();
        else if (p.lockKind == 7)
            while (std::optional<std::string> n = r.tokenOrNull())
                p.nodes.push_back(*n);
        break;
    case 'T':
        // Tokens entries are id and name pairs ending at id 0; each one goes into the session-wide
        // table, whatever the header bit says.
        while (const std::uint32_t id = r.varU32())
        {
            p.nodes.push_back(r.str());
            ids.sessionWide[id] = p.nodes.back();
        }
        break;
    default:
        break;
    }
    return p;
}
