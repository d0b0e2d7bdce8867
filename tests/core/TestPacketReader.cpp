/*
 * Tests CPacketReader on hand-made bytes: varU32 and little-endian integers, NUL-terminated
 * strings, dropTail(), and token definitions and references through an input table. Every read
 * past the end and every malformed form must throw the integer 0, checked through
 * coretest::expectThrowsZero. ReaderFixture keeps the bytes, token list and id table alive as long
 * as its reader.
 */
#include "core/CPacketReader.h"
#include "core/CToken.h"
#include "tests/core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{
// A reader over its own copy of the given bytes, with a token dictionary and an input table.
struct ReaderFixture
{
    // Members initialise in declaration order, so bytes and both tables exist before reader is
    // built over them.
    explicit ReaderFixture(std::vector<uint8_t> content)
        : bytes(std::move(content)), tokens(new CTokenList), inputIds(new CInputAssocs(tokens.get())),
          reader(bytes, inputIds.get())
    {
    }

    std::vector<uint8_t> bytes;
    CRefPtr<CTokenList> tokens;
    CRefPtr<CInputAssocs> inputIds;
    CPacketReader reader;
};

using coretest::expectThrowsZero;
}  // namespace

TEST(PacketReader, VarU32Forms)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        uint32_t value;
    };
    // Bit 7 marks that more groups follow and the low seven bits are the next group, most
    // significant first: 0x81 0x00 is 1 << 7 = 128, and 0x8F with four more groups gives 4 + 28 =
    // 32 bits, 0xFFFFFFFF.
    const Case cases[] = {
        {{0x05}, 5},
        {{0x00}, 0},
        {{0x7F}, 127},
        {{0x81, 0x00}, 128},
        {{0xFF, 0x7F}, 0x3FFF},
        {{0x81, 0x80, 0x00}, 0x4000},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1},  // empty leading groups change nothing
        {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu},
        {{0x80, 0x80, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
    {
        ReaderFixture f(c.bytes);
        EXPECT_EQ(f.reader.readVarU32(), c.value);
        EXPECT_EQ(f.reader.getPosition(), static_cast<int32_t>(c.bytes.size()));
    }
}

TEST(PacketReader, VarU32BeyondThirtyTwoBitsIsMalformed)
{
    // The first group 0x10 plus four more groups needs 5 + 28 = 33 bits, one over 32, so the read
    // throws before the trailing 0x33.
    ReaderFixture f({0x90, 0x80, 0x80, 0x80, 0x00, 0x33});
    expectThrowsZero([&] { f.reader.readVarU32(); });
    EXPECT_EQ(f.reader.getPosition(), 5);  // the fifth byte was consumed
}

TEST(PacketReader, FixedWidthIntegersAreLittleEndian)
{
    // 0x34 0x12 reads as 0x1234, and 0x01 0x02 0x00 0x00 as 0x0201 = 513.
    ReaderFixture f({0x34, 0x12, 0x01, 0x02, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFE});
    EXPECT_EQ(f.reader.readU16(), 0x1234);
    EXPECT_EQ(f.reader.readU32(), 513u);
    EXPECT_EQ(f.reader.readU64(), 0x0102030405060708ull);
    EXPECT_EQ(f.reader.readU8(), 0xFE);
    EXPECT_EQ(f.reader.getRemaining(), 0);
}

TEST(PacketReader, Strings)
{
    ReaderFixture f({'a', 'b', 'c', 0x00, 0x00, 'x', 'y', 'z'});
    EXPECT_EQ(f.reader.readString(), "abc");
    EXPECT_EQ(f.reader.getPosition(), 4);
    EXPECT_EQ(f.reader.readString(), "");
    EXPECT_EQ(f.reader.getPosition(), 5);
    // No terminating 0 before the end: empty, and the position stays on 'x'.
    EXPECT_EQ(f.reader.readString(), "");
    EXPECT_EQ(f.reader.getPosition(), 5);
    EXPECT_EQ(f.reader.readU8(), 'x');
}

TEST(PacketReader, DropTailHidesTheTrailerFromStringSearch)
{
    // Both zero bytes lie in the dropped tail, so the eight visible bytes hold no NUL and
    // readString finds none.
    ReaderFixture f({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 0x00});
    f.reader.dropTail(2);
    EXPECT_EQ(f.reader.getSize(), 8);
    EXPECT_EQ(f.reader.readString(), "");
    EXPECT_EQ(f.reader.getPosition(), 0);
    // Dropping more than the eight visible bytes, or a negative count, throws and leaves the size
    // as it was.
    expectThrowsZero([&] { f.reader.dropTail(9); });
    expectThrowsZero([&] { f.reader.dropTail(-1); });
    EXPECT_EQ(f.reader.getSize(), 8);
}

TEST(PacketReader, TokenDefinitionsAndReferences)
{
    // A definition is a 0 byte, the id as varU32, then the NUL-terminated name; a reference is the
    // id alone. Rebinding id 5 to x keeps node in the token list.
    ReaderFixture f({0x00, 0x05, 'n', 'o', 'd', 'e', 0x00,  // define 5 = node
                     0x05,                                  // refer to 5
                     0x00, 0x05, 'x', 0x00,                 // rebind 5 = x
                     0x05});
    CToken* node = f.reader.readToken();
    EXPECT_EQ(node->getName(), "node");
    EXPECT_EQ(f.reader.readToken(), node);
    CToken* x = f.reader.readToken();
    EXPECT_EQ(x->getName(), "x");
    EXPECT_EQ(f.reader.readToken(), x);
    EXPECT_EQ(f.tokens->findByName("node"), node);  // stays in the dictionary
    EXPECT_EQ(f.reader.getRemaining(), 0);
}

TEST(PacketReader, MalformedTokenReferences)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The last case gives the id 0x81 0x80 0x80 0x01, that is (1 << 21) + 1 = 2097153, which the
    // reader must reject like the others.
    const Case cases[] = {
        {"unbound id", {0x07}},
        {"null reference", {0x00, 0x00}},
        {"definition cut short", {0x00}},
        {"id above the bound", {0x00, 0x81, 0x80, 0x80, 0x01, 'a', 0x00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReaderFixture f(c.bytes);
        expectThrowsZero([&] { f.reader.readToken(); });
        // Each failure also leaves the token list empty, so no half-read name is added.
        EXPECT_EQ(f.tokens->getTokenCount(), 0u);
    }

    // A reader without an id table cannot resolve references.
    std::vector<uint8_t> bytes{0x01};
    CPacketReader unbound(bytes);
    expectThrowsZero([&] { unbound.readToken(); });
}

TEST(PacketReader, EveryReadStopsAtTheEnd)
{
    using Read = std::function<void(CPacketReader&)>;
    struct Case
    {
        const char* what;
        int32_t available;
        Read read;
    };
    float floats[4];
    double doubles[2];
    uint16_t u16s[3];
    uint32_t u32s[2];
    uint8_t raw[8];
    // Each case has one byte fewer than its read needs, for example 15 bytes for four floats. The
    // fill byte 0x80 always has its continuation bit set, so the cut varU32 never ends.
    const Case cases[] = {
        {"u8", 0, [](CPacketReader& r) { r.readU8(); }},
        {"u16", 1, [](CPacketReader& r) { r.readU16(); }},
        {"u32", 3, [](CPacketReader& r) { r.readU32(); }},
        {"u64", 7, [](CPacketReader& r) { r.readU64(); }},
        {"float", 3, [](CPacketReader& r) { r.readFloat(); }},
        {"double", 7, [](CPacketReader& r) { r.readDouble(); }},
        {"floats", 15, [&](CPacketReader& r) { r.readFloats(floats, 4); }},
        {"doubles", 15, [&](CPacketReader& r) { r.readDoubles(doubles, 2); }},
        {"u16 array", 5, [&](CPacketReader& r) { r.readU16s(u16s, 3); }},
        {"u32 array", 7, [&](CPacketReader& r) { r.readU32s(u32s, 2); }},
        {"bytes", 7, [&](CPacketReader& r) { r.readBytes(raw, 8); }},
        {"negative count", 7, [&](CPacketReader& r) { r.readBytes(raw, -1); }},
        {"huge float count", 7, [&](CPacketReader& r) { r.readFloats(floats, 0x40000001); }},
        {"varU32 cut short", 2, [](CPacketReader& r) { r.readVarU32(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The reader owns exactly the available bytes, so that ASan sees any read past them.
        uint8_t* data = nullptr;
        // The third argument receives the reader's own buffer, which the test fills before
        // reading.
        CPacketReader reader(c.available, nullptr, &data);
        std::fill(data, data + c.available, 0x80);
        expectThrowsZero([&] { c.read(reader); });
    }
}

TEST(PacketReader, OwnedBufferIsFilledByTheCaller)
{
    uint8_t* data = nullptr;
    CPacketReader reader(3, nullptr, &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reader.getData(), data);
    data[0] = 'h';
    data[1] = 0x01;
    data[2] = 0x02;
    EXPECT_EQ(reader.readU8(), 'h');
    EXPECT_EQ(reader.readU16(), 0x0201);

    // Moving hands over the bytes, position and ownership.
    reader = CPacketReader(2, nullptr, &data);
    data[0] = 0x2A;
    data[1] = 0x00;
    CPacketReader moved(std::move(reader));
    EXPECT_EQ(moved.readU16(), 0x2A);

    // A default reader has no bytes: readString gives an empty text, while readU8 throws 0.
    CPacketReader empty;
    EXPECT_EQ(empty.getSize(), 0);
    EXPECT_EQ(empty.readString(), "");
    expectThrowsZero([&] { empty.readU8(); });

    std::vector<uint8_t> none;
    CPacketReader overEmptyVector(none);
    EXPECT_EQ(overEmptyVector.getSize(), 0);
    // A negative size is rejected with a standard exception rather than the integer 0.
    EXPECT_THROW(CPacketReader(-1), std::invalid_argument);
}
