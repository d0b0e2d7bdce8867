// The byte string under which both storages keep a field value.

#include "storage/StoredValue.h"

#include "core/CPacketWriter.h"
#include "tests/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <exception>

using namespace storagetest;

namespace
{

// Writes the value with writeStoredValue into a fresh CPacketWriter and returns exactly the bytes
// written, as hex, so a case compares the whole encoding in one string; the writer's size is cast
// to std::size_t for hex.
std::string stored(const CFieldValue& value)
{
    CPacketWriter writer;
    writeStoredValue(value, writer);
    return hex(writer.getData(), static_cast<std::size_t>(writer.getSize()));
}

// Parses the hex into a byte buffer and decodes it with readStoredValue, passing the length as
// int32_t. The empty string gives an empty buffer, which the "Nothing" read case expects to be
// refused.
CFieldValue readBack(const std::string& hexBytes)
{
    const std::vector<uint8_t> data = bytes(hexBytes);
    return readStoredValue(data.data(), static_cast<int32_t>(data.size()));
}

// One round-trip case. The value is written and must give encoded exactly, and encoded is read
// back and must give the value again after the normalising done in the test body.
struct EncodingCase
{
    const char* name;
    CFieldValue value;
    const char* encoded;
};

// gtest prints a parameter through this when a case fails; printing just the name keeps the
// message short.
void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodingTest : public ::testing::TestWithParam<EncodingCase>
{
};

// Both directions are checked against one hex string, so the writer and the reader cannot drift
// apart; the values themselves are compared through describe.
TEST_P(EncodingTest, WritesTheBytesAndReadsTheSameValueBack)
{
    const EncodingCase& c = GetParam();
    EXPECT_EQ(c.encoded, stored(c.value));

    const CFieldValue back = readBack(c.encoded);
    // A copy, because the read side normalises a value while the parameter must stay as it was
    // written.
    CFieldValue expected = c.value;
    if (isSFType(expected.mType))
        expected.mCount = 1;  // a single value always comes back with its one element counted
    // Only the packed bits come back, (count + 7) / 8 bytes of them. Ten bits keep two bytes, and
    // the MFBoolSpareBytes case, three bits over "05 FF FF", reads back as the single byte 05.
    if (expected.mType == tDataType::MFBool)
        expected.mBytes.resize(static_cast<std::size_t>((expected.mCount + 7) / 8));
    // Only the first count entries come back, so MFStringLongerList's {"x", "y"} with count 1
    // reads back as {"x"}.
    if (expected.mType == tDataType::MFString)
        expected.mStrings.resize(static_cast<std::size_t>(expected.mCount));
    EXPECT_EQ(describe(expected), describe(back));
}

// Shared by the SFFloat case and the trailing-bytes test, which reads the same five bytes with two
// more behind them.
const float kOne = 1.0f;

// The cases show the layout. One leading type byte comes first; the MF types then carry a
// four-byte count with its low byte first (two elements give 02 00 00 00); the elements follow,
// and each string ends in a NUL, so an empty one is a lone 00. The last argument names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Values, EncodingTest,
    ::testing::Values(
        EncodingCase{"SFFloat", sfFloat(kOne), "09 00 00 80 3F"},
        EncodingCase{"MFInt32", mfInt32({1, 2}), "0E 02 00 00 00 01 00 00 00 02 00 00 00"},
        EncodingCase{"SFString", sfString("abc"), "13 61 62 63 00"},
        EncodingCase{"EmptySFString", sfString(""), "13 00"},
        EncodingCase{"EmptyMFString", mfString({}), "14 00 00 00 00"},
        EncodingCase{"MFString", mfString({"a", "", "bc"}), "14 03 00 00 00 61 00 00 62 63 00"},
        // Only the first count entries of the list are part of the value.
        EncodingCase{"MFStringLongerList", [] { CFieldValue v = mfString({"x", "y"}); v.mCount = 1; return v; }(),
                     "14 01 00 00 00 78 00"},
        EncodingCase{"MFBoolTenBits", raw(tDataType::MFBool, 10, "A5 03"), "02 0A 00 00 00 A5 03"},
        // Spare bytes behind the packed bits are not written.
        EncodingCase{"MFBoolSpareBytes", raw(tDataType::MFBool, 3, "05 FF FF"), "02 03 00 00 00 05"},
        EncodingCase{"MFBoolEmpty", raw(tDataType::MFBool, 0, ""), "02 00 00 00 00"},
        EncodingCase{"EmptyMFVec3f", raw(tDataType::MFVec3f, 0, ""), "1E 00 00 00 00"},
        EncodingCase{"SFBool", raw(tDataType::SFBool, 1, "01"), "01 01"},
        EncodingCase{"SFVec3f", sfVec3f(1, 2, 3), "1D 00 00 80 3F 00 00 00 40 00 00 40 40"},
        // A single value that was never set keeps its zeroed element.
        EncodingCase{"SFInt32NeverSet", raw(tDataType::SFInt32, 0, "00 00 00 00"), "0D 00 00 00 00"},
        EncodingCase{"SFDouble", raw(tDataType::SFDouble, 1, "00 00 00 00 00 00 F0 3F"),
                     "07 00 00 00 00 00 00 F0 3F"},
        EncodingCase{"MFVec2f", raw(tDataType::MFVec2f, 1, "01 02 03 04 05 06 07 08"),
                     "1A 01 00 00 00 01 02 03 04 05 06 07 08"},
        EncodingCase{"SFColorRGBA", raw(tDataType::SFColorRGBA, 1, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
                     "05 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        EncodingCase{"SFVec4d", raw(tDataType::SFVec4d, 1,
                     "01 01 01 01 01 01 01 01 02 02 02 02 02 02 02 02 03 03 03 03 03 03 03 03 04 04 04 04 04 04 04 04"),
                     "21 01 01 01 01 01 01 01 01 02 02 02 02 02 02 02 02 03 03 03 03 03 03 03 03 04 04 04 04 04 04 04 04"},
        EncodingCase{"MFVec3d", raw(tDataType::MFVec3d, 1, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18"),
                     "1C 01 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18"}),
    [](const ::testing::TestParamInfo<EncodingCase>& param) { return std::string(param.param.name); });

// The reader takes only what the type and count call for. Two extra bytes after a float, and
// everything after the first NUL of a string, are left unread rather than refused.
TEST(StoredValueTest, BytesBehindThePayloadAreIgnored)
{
    EXPECT_EQ(describe(sfFloat(kOne)), describe(readBack("09 00 00 80 3F FF FF")));
    EXPECT_EQ(describe(sfString("ab")), describe(readBack("13 61 62 00 63 00")));
}

// Each parameter is a value writeStoredValue must refuse, either because its type has no stored
// form or because its members contradict its count: too few or too many element bytes, a negative
// count, nine bits in one byte, a string list shorter than the count, or a string holding a NUL,
// which a reader would take as its end.
class RefusedWriteTest : public ::testing::TestWithParam<CFieldValue>
{
};

// The writer must stay empty as well, so a refused value leaves no partial type byte or count in
// the packet.
TEST_P(RefusedWriteTest, ThrowsAndWritesNothing)
{
    CPacketWriter writer;
    EXPECT_THROW(writeStoredValue(GetParam(), writer), std::exception);
    EXPECT_EQ(0, writer.getSize());
}

// Image, node and blob types, Unknown, and two codes made by casting plain numbers are all
// refused.
INSTANTIATE_TEST_SUITE_P(
    TypesWithoutStoredForm, RefusedWriteTest,
    ::testing::Values(raw(tDataType::Unknown, 0, ""), raw(tDataType::SFImage, 1, "01 02"),
                      raw(tDataType::MFImage, 1, "01"), raw(tDataType::SFNode, 1, ""), raw(tDataType::MFNode, 0, ""),
                      raw(tDataType::SFBlob, 1, "01 02 03"), raw(tDataType::MFBlob, 1, "01"),
                      raw(static_cast<tDataType>(37), 1, "01"), raw(static_cast<tDataType>(-1), 1, "01")));

// A value whose members contradict its count would be stored in a form that cannot be read back.
INSTANTIATE_TEST_SUITE_P(
    MalformedValues, RefusedWriteTest,
    ::testing::Values(raw(tDataType::MFInt32, 3, "01 00 00 00 02 00 00 00"),
                      raw(tDataType::MFInt32, 1, "01 00 00 00 02 00 00 00"),
                      raw(tDataType::SFVec3f, 1, "00 00 80 3F"), raw(tDataType::MFInt32, -1, ""),
                      raw(tDataType::MFBool, 9, "FF"), [] { CFieldValue v = mfString({"a"}); v.mCount = 2; return v; }(),
                      sfString(std::string("a\0b", 3)), mfString({"ok", std::string("\0", 1)})));

// A read case: the name labels the test, and stored is the hex handed to readStoredValue.
struct RefusedReadCase
{
    const char* name;
    const char* stored;
};

class RefusedReadTest : public ::testing::TestWithParam<RefusedReadCase>
{
};

// Any std::exception counts; the test does not pin down which type the reader throws.
TEST_P(RefusedReadTest, Throws)
{
    EXPECT_THROW(readBack(GetParam().stored), std::exception);
}

// Refused input: no bytes at all; the type codes without a stored form; input that ends too early
// for the element, the count, the elements, or the two bytes ten packed bits need; a count of FF
// FF FF FF far beyond the bytes present; a count whose top byte is 80 and so exceeds int32_t; and
// strings without their closing NUL or with fewer entries than the count.
INSTANTIATE_TEST_SUITE_P(
    StoredBytes, RefusedReadTest,
    ::testing::Values(RefusedReadCase{"Nothing", ""}, RefusedReadCase{"Unknown", "00"},
                      RefusedReadCase{"SFImage", "0B 01 02"}, RefusedReadCase{"MFImage", "0C 00 00 00 00"},
                      RefusedReadCase{"SFNode", "0F"}, RefusedReadCase{"MFNode", "10 00 00 00 00"},
                      RefusedReadCase{"SFBlob", "23 01"}, RefusedReadCase{"MFBlob", "24 00 00 00 00"},
                      RefusedReadCase{"Code37", "25 00 00 00 00"}, RefusedReadCase{"Code255", "FF 01"},
                      RefusedReadCase{"ElementCutShort", "09 00 00 80"},
                      RefusedReadCase{"CountCutShort", "0E 02 00"},
                      RefusedReadCase{"ElementsCutShort", "0E 02 00 00 00 01 00 00 00"},
                      RefusedReadCase{"HugeCount", "0E FF FF FF FF 01 00 00 00"},
                      RefusedReadCase{"CountAboveInt32", "14 00 00 00 80 00"},
                      RefusedReadCase{"PackedBitsCutShort", "02 0A 00 00 00 01"},
                      RefusedReadCase{"SFStringWithoutNul", "13 61 62 63"},
                      RefusedReadCase{"MFStringMissingEntry", "14 02 00 00 00 61 00"},
                      RefusedReadCase{"MFStringLastWithoutNul", "14 02 00 00 00 61 00 62"}),
    [](const ::testing::TestParamInfo<RefusedReadCase>& param) { return std::string(param.param.name); });

}  // namespace
