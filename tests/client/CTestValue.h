#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A field value in its packet form: the type code, then for a multi-value (even) type a u16
// element count, then the payload. Kept as the wire bytes behind the type byte, so that tests
// compare values exactly as the server sent them.
struct CTestValue
{
    std::uint8_t type = 0;
    std::vector<std::uint8_t> wire;  // everything behind the type byte

    bool operator==(const CTestValue& other) const { return type == other.type && wire == other.wire; }
    bool operator!=(const CTestValue& other) const { return !(*this == other); }

    // Makers for the types tests use most; raw() for anything else, malformed values included.
    static CTestValue sfBool(bool value);
    static CTestValue sfInt32(std::int32_t value);
    static CTestValue sfFloat(float value);
    static CTestValue sfVec3f(float x, float y, float z);
    static CTestValue sfColor(float r, float g, float b);
    static CTestValue sfString(const std::string& value);
    static CTestValue mfInt32(const std::vector<std::int32_t>& values);
    static CTestValue mfString(const std::vector<std::string>& values);
    static CTestValue sfBlob(const std::vector<std::uint8_t>& bytes);
    static CTestValue raw(std::uint8_t type, std::vector<std::uint8_t> wire);

    // Readers for the same types; each throws std::runtime_error on a value of another type.
    std::int32_t asInt32() const;                 // SFInt32
    std::vector<std::int32_t> asInt32s() const;   // MFInt32
    std::vector<float> asFloats() const;          // any 32-bit float type, SF or MF
    std::string asString() const;                 // SFString
    std::vector<std::string> asStrings() const;   // MFString
    std::uint16_t count() const;                  // 1 for SF types, the wire count for MF types

    // Debug text: type and wire bytes in hex.
    std::string describe() const;

    // Element size of a fixed-size type; 0 for the others (Bool arrays, strings, blobs, and
    // the types without packet form).
    static std::size_t elementSize(std::uint8_t type);
};
