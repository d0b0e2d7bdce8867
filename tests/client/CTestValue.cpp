/*
 * Builds and reads field values in the byte form a test client sends and receives. The makers
 * append to the wire vector through clientwire::put and putString. The readers check the type
 * first, then decode through get(), which throws rather than read past the vector. Even type codes
 * carry a u16 count ahead of their elements, and count(), asFloats() and the MF readers all depend
 * on that parity.
 */
#include "tests/client/CTestValue.h"

#include "tests/client/ClientWire.h"

#include <cstring>
#include <stdexcept>

namespace
{
enum : std::uint8_t
{
    SFBool = 1,
    SFColor = 3,
    SFFloat = 9,
    MFFloat = 10,
    SFInt32 = 13,
    MFInt32 = 14,
    SFString = 19,
    MFString = 20,
    SFVec3f = 29,
    SFBlob = 35,
};

using clientwire::put;

template <class T>
T get(const std::vector<std::uint8_t>& in, std::size_t at)
{
    // Each read is checked against the wire's length, so a short value gives an exception instead
    // of reading past the end.
    if (at + sizeof(T) > in.size())
        throw std::runtime_error("field value shorter than its type needs");
    T value;
    std::memcpy(&value, in.data() + at, sizeof(T));
    return value;
}

void expectType(const CTestValue& v, std::initializer_list<std::uint8_t> types)
{
    for (std::uint8_t t : types)
        if (v.type == t)
            return;
    throw std::runtime_error("field value of unexpected type: " + v.describe());
}

// Strings travel as their bytes plus a NUL and no length; asString and asStrings both rely on that
// NUL.
void putString(std::vector<std::uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
}  // namespace

std::size_t CTestValue::elementSize(std::uint8_t type)
{
    //                                    0  1   2  3   4   5   6  7  8  9 10 11 12 13 14 15 16 17  18
    static const std::uint8_t sizes[37] = {0, 1, 0, 12, 12, 16, 16, 8, 8, 4, 4, 0, 0, 4, 4, 0, 0, 12, 12,
                                           // 19 20 21 22 23  24  25 26 27  28  29  30  31  32  33  34 35 36
                                           0, 0, 8, 8, 16, 16, 8, 8, 24, 24, 12, 12, 16, 16, 32, 32, 0, 0};
    // Codes past the table give 0, as the types without a fixed size do.
    return type < 37 ? sizes[type] : 0;
}

CTestValue CTestValue::sfBool(bool value) { return raw(SFBool, {static_cast<std::uint8_t>(value ? 1 : 0)}); }

CTestValue CTestValue::sfInt32(std::int32_t value)
{
    CTestValue v = raw(SFInt32, {});
    put(v.wire, value);
    return v;
}

CTestValue CTestValue::sfFloat(float value)
{
    CTestValue v = raw(SFFloat, {});
    put(v.wire, value);
    return v;
}

CTestValue CTestValue::sfVec3f(float x, float y, float z)
{
    CTestValue v = raw(SFVec3f, {});
    for (float f : {x, y, z})
        put(v.wire, f);
    return v;
}

CTestValue CTestValue::sfColor(float r, float g, float b)
{
    // An SFColor has the same three-float payload as an SFVec3f, so only the type byte changes.
    CTestValue v = sfVec3f(r, g, b);
    v.type = SFColor;
    return v;
}

CTestValue CTestValue::sfString(const std::string& value)
{
    CTestValue v = raw(SFString, {});
    putString(v.wire, value);
    return v;
}

CTestValue CTestValue::mfInt32(const std::vector<std::int32_t>& values)
{
    CTestValue v = raw(MFInt32, {});
    // The count is a u16 ahead of the elements, where count() reads it back at offset 0.
    put(v.wire, static_cast<std::uint16_t>(values.size()));
    for (std::int32_t i : values)
        put(v.wire, i);
    return v;
}

CTestValue CTestValue::mfString(const std::vector<std::string>& values)
{
    CTestValue v = raw(MFString, {});
    put(v.wire, static_cast<std::uint16_t>(values.size()));
    for (const std::string& s : values)
        putString(v.wire, s);
    return v;
}

CTestValue CTestValue::sfBlob(const std::vector<std::uint8_t>& bytes)
{
    CTestValue v = raw(SFBlob, {});
    // A blob is prefixed by its length as a varU32, not the u16 count the MF makers use.
    clientwire::putVarU32(v.wire, static_cast<std::uint32_t>(bytes.size()));
    v.wire.insert(v.wire.end(), bytes.begin(), bytes.end());
    return v;
}

CTestValue CTestValue::raw(std::uint8_t type, std::vector<std::uint8_t> wire)
{
    CTestValue v;
    v.type = type;
    v.wire = std::move(wire);
    return v;
}

std::int32_t CTestValue::asInt32() const
{
    expectType(*this, {SFInt32});
    return get<std::int32_t>(wire, 0);
}

std::vector<std::int32_t> CTestValue::asInt32s() const
{
    expectType(*this, {MFInt32});
    std::vector<std::int32_t> values(count());
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = get<std::int32_t>(wire, 2 + 4 * i);
    return values;
}

std::vector<float> CTestValue::asFloats() const
{
    // The kinds made of 32-bit floats: Color, ColorRGBA, Float, Rotation, Vec2f, Vec3f, Vec4f.
    expectType(*this, {3, 4, 5, 6, 9, 10, 17, 18, 25, 26, 29, 30, 31, 32});
    // Even (multi-value) types start after the 2-byte count; a value from sfVec3f is odd, has
    // count 1, and its three floats start at offset 0.
    const std::size_t start = (type % 2 == 0) ? 2 : 0;
    // Element size over four is floats per element; times count() it gives every float to read.
    const std::size_t n = count() * elementSize(type) / 4;
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = get<float>(wire, start + 4 * i);
    return values;
}

std::string CTestValue::asString() const
{
    expectType(*this, {SFString});
    // An empty wire, or one not ending in NUL, is rejected rather than giving a cut text.
    if (wire.empty() || wire.back() != 0)
        throw std::runtime_error("SFString without its NUL");
    return std::string(wire.begin(), wire.end() - 1);
}

std::vector<std::string> CTestValue::asStrings() const
{
    expectType(*this, {MFString});
    std::vector<std::string> values;
    std::size_t at = 2;
    for (std::uint16_t i = 0; i < count(); ++i)
    {
        std::size_t end = at;
        // Scans for this element's NUL; reaching the end of the wire first means the value is cut
        // short.
        while (end < wire.size() && wire[end] != 0)
            ++end;
        if (end == wire.size())
            throw std::runtime_error("MFString element without its NUL");
        values.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(end));
        // The next element starts just past this NUL, so an empty string costs one byte.
        at = end + 1;
    }
    return values;
}

// SF types report 1 without touching the wire; MF types read the u16 at offset 0, which throws if
// the wire holds fewer than two bytes.
std::uint16_t CTestValue::count() const { return type % 2 == 0 ? get<std::uint16_t>(wire, 0) : 1; }

std::string CTestValue::describe() const
{
    return "type " + std::to_string(type) + " [" + clientwire::hex(wire) + "]";
}
