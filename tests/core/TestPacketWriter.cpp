/*
 * Tests CPacketWriter: header bytes by packet type, buffer growth steps, shortest varU32 forms,
 * strings and the null token, and token ids that persist in a COutputAssocs across packets. It
 * ends with a full round trip into a CPacketReader that has its own dictionary. bytesOf copies
 * everything written, header included, and bodyOf drops the header; with the headerless default
 * writer, bytesOf is the body alone.
 */
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CToken.h"
#include "tests/core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{
std::vector<uint8_t> bytesOf(const CPacketWriter& writer)
{
    return std::vector<uint8_t>(writer.getData(), writer.getData() + writer.getSize());
}

// The bytes written after the header.
std::vector<uint8_t> bodyOf(const CPacketWriter& writer)
{
    std::vector<uint8_t> all = bytesOf(writer);
    // Skips just the first byte, so it fits writers built with a packet type.
    return std::vector<uint8_t>(all.begin() + 1, all.end());
}

struct WriterWithTables : ::testing::Test
{
    // Declared before outputIds, which is built over it, so the list exists first.
    CRefPtr<CTokenList> tokens{new CTokenList};
    CRefPtr<COutputAssocs> outputIds{new COutputAssocs(tokens.get())};
};
}  // namespace

TEST(PacketWriter, HeaderAloneAllocatesNothing)
{
    CPacketWriter writer(tPacketType::Event, nullptr, true);
    EXPECT_EQ(writer.getSize(), 1);
    // 0xE5 is 'e' with bit 7 set, the byte the round trip below reads back as 'e' | 0x80 from a
    // writer also made with true.
    EXPECT_EQ(*writer.getData(), 0xE5);
    // Size 1 with capacity 0: the header is held without an allocated buffer until the first write
    // allocates 1024.
    EXPECT_EQ(writer.getCapacity(), 0);

    writer.writeU8(7);
    EXPECT_EQ(bytesOf(writer), (std::vector<uint8_t>{0xE5, 0x07}));
    EXPECT_EQ(writer.getCapacity(), 1024);

    CPacketWriter forOne = CPacketWriter::initClientPacket(tPacketType::Hello, nullptr);
    EXPECT_EQ(*forOne.getData(), 'h');
    CPacketWriter forAll = CPacketWriter::initBroadcastPacket(tPacketType::JoinLeaveD, nullptr);
    EXPECT_EQ(*forAll.getData(), 'J' | 0x80);
}

TEST(PacketWriter, BufferGrowth)
{
    // A first write of 2000 bytes allocates twice its room.
    CPacketWriter big(tPacketType::Event, nullptr, false);
    const std::vector<uint8_t> raw(2000, 0xAB);
    big.writeBytes(raw.data(), 2000);
    // The first write needs 2001 bytes with the header, and twice that is 4002.
    EXPECT_EQ(big.getCapacity(), 4002);
    EXPECT_EQ(big.getSize(), 2001);

    // The headerless form starts with 1024 bytes and grows by five thirds.
    CPacketWriter stored;
    EXPECT_EQ(stored.getCapacity(), 1024);
    EXPECT_EQ(stored.getSize(), 0);
    // Each step is five thirds of the last, rounded down: 1024 * 5 / 3 = 1706, 1706 * 5 / 3 =
    // 2843, 2843 * 5 / 3 = 4738, each reached on the first byte that no longer fits.
    const std::vector<std::pair<int, int32_t>> steps{{1024, 1024}, {1025, 1706}, {1707, 2843}, {2844, 4738}};
    int written = 0;
    for (const auto& step : steps)
    {
        while (written < step.first)
        {
            stored.writeU8(static_cast<uint8_t>(written));
            ++written;
        }
        EXPECT_EQ(stored.getCapacity(), step.second) << "after " << written << " bytes";
    }
    EXPECT_EQ(stored.getSize(), written);
    // What grew was kept.
    for (int i = 0; i < written; ++i)
        ASSERT_EQ(stored.getData()[i], static_cast<uint8_t>(i));

    // Room is asked per write: a varU32 always asks for five bytes, however few it appends.
    CPacketWriter nearlyFull;
    const std::vector<uint8_t> filler(1020, 0);
    nearlyFull.writeBytes(filler.data(), 1020);
    nearlyFull.writeVarU32(1);
    EXPECT_EQ(nearlyFull.getSize(), 1021);
    // 1020 written plus the five bytes asked makes 1025, over 1024, so the buffer grows to 1706
    // though only the byte 0x01 is appended.
    EXPECT_EQ(nearlyFull.getCapacity(), 1706);
}

TEST(PacketWriter, VarU32ShortestForms)
{
    struct Case
    {
        uint32_t value;
        std::vector<uint8_t> bytes;
    };
    // Each further seven bits of value add a byte: 0x4000 is 1 << 14 and needs three, and
    // 0xFFFFFFFF needs five, the first holding only its top four bits as 0x8F.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},
        {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases)
    {
        CPacketWriter writer;
        writer.writeVarU32(c.value);
        EXPECT_EQ(bytesOf(writer), c.bytes) << std::hex << c.value;
        // varU32Size must agree with the bytes actually written in every case.
        EXPECT_EQ(CPacketWriter::varU32Size(c.value), static_cast<int32_t>(c.bytes.size())) << std::hex << c.value;

        std::vector<uint8_t> copy = c.bytes;
        CPacketReader reader(copy);
        // The same bytes read back through CPacketReader give the value, so writer and reader
        // agree on the form.
        EXPECT_EQ(reader.readVarU32(), c.value);
    }
}

TEST(PacketWriter, StringsAndNullToken)
{
    CPacketWriter writer;
    writer.writeString("");
    writer.writeString("ab");
    writer.writeNullToken();
    writer.writeZeroByte();
    // The empty string is its NUL alone and "ab" is three bytes; the null token then adds two 0
    // bytes and writeZeroByte one: 1 + 3 + 2 + 1 = 7.
    EXPECT_EQ(bytesOf(writer), (std::vector<uint8_t>{0x00, 'a', 'b', 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(WriterWithTables, TokenDefinitionThenId)
{
    CToken* t = tokens->getOrCreate("T");
    CPacketWriter writer(tPacketType::Event, outputIds.get(), false);
    writer.writeToken(t);
    writer.writeToken(t);
    // The first use defines the token: 0, id 1 as varU32, then the NUL-terminated name; the second
    // writes only the id 1.
    EXPECT_EQ(bodyOf(writer), (std::vector<uint8_t>{0x00, 0x01, 'T', 0x00, 0x01}));

    // The id outlives the packet: the next packet on the same table refers by id.
    CPacketWriter next(tPacketType::Event, outputIds.get(), false);
    next.writeToken("T");
    EXPECT_EQ(bodyOf(next), (std::vector<uint8_t>{0x01}));

    // Another table defines the token again with its own next id.
    CRefPtr<COutputAssocs> other(new COutputAssocs(tokens.get()));
    // Id 1 of this other table goes to U, so T is defined there with id 2.
    other->assignId(tokens->getOrCreate("U"));
    CPacketWriter fresh(tPacketType::Event, other.get(), true);
    fresh.writeToken(t);
    EXPECT_EQ(bodyOf(fresh), (std::vector<uint8_t>{0x00, 0x02, 'T', 0x00}));
}

TEST(PacketWriter, TokenWithoutTable)
{
    CRefPtr<CTokenList> tokens(new CTokenList);
    CPacketWriter writer;
    coretest::expectThrowsZero([&] { writer.writeToken(tokens->getOrCreate("a")); });
    // By name: a standard exception, not the integer.
    EXPECT_THROW(writer.writeToken(std::string("a")), std::exception);
    // Neither failed write left a byte behind.
    EXPECT_EQ(writer.getSize(), 0);
}

// A packet with every encoding travels from the server's writer to a reader with its own
// dictionary, as it would to a client, and reads back the same.
TEST_F(WriterWithTables, EveryEncodingReadsBack)
{
    const float floats[] = {1.5f, -0.0f, std::numeric_limits<float>::infinity(), 3.25e-7f};
    const double doubles[] = {2.5, -1e300};
    const uint16_t u16s[] = {0, 0xBEEF, 0xFFFF};
    const uint32_t u32s[] = {0xDEADBEEF, 1};
    const uint8_t raw[] = {0, 1, 0xFF};

    CPacketWriter writer(tPacketType::Event, outputIds.get(), true);
    writer.writeToken("node");
    writer.writeToken("set_field");
    writer.writeU8(29);
    writer.writeU16(0x1234);
    writer.writeU32(0x89ABCDEF);
    writer.writeU64(0x0123456789ABCDEFull);
    writer.writeFloats(floats, 4);
    writer.writeFloat(-2.0f);
    writer.writeDoubles(doubles, 2);
    writer.writeDouble(0.1);
    writer.writeU16s(u16s, 3);
    writer.writeU32s(u32s, 2);
    writer.writeBytes(raw, 3);
    writer.writeString("h\xC3\xA9llo");
    writer.writeVarU32(300);
    writer.writeToken("node");
    writer.writeNullToken();

    std::vector<uint8_t> received = bytesOf(writer);
    CRefPtr<CTokenList> peerTokens(new CTokenList);
    CRefPtr<CInputAssocs> peerIds(new CInputAssocs(peerTokens.get()));
    CPacketReader reader(received);
    // The reader gets its id table after construction; each definition it reads fills peerTokens,
    // and the later reference to node gives back that same token.
    reader.setInputAssocs(peerIds.get());

    EXPECT_EQ(reader.readU8(), 'e' | 0x80);
    CToken* node = reader.readToken();
    EXPECT_EQ(node->getName(), "node");
    EXPECT_EQ(reader.readToken()->getName(), "set_field");
    EXPECT_EQ(reader.readU8(), 29);
    EXPECT_EQ(reader.readU16(), 0x1234);
    EXPECT_EQ(reader.readU32(), 0x89ABCDEFu);
    EXPECT_EQ(reader.readU64(), 0x0123456789ABCDEFull);
    float floatsBack[4];
    reader.readFloats(floatsBack, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::memcmp(&floatsBack[i], &floats[i], 4), 0) << i;  // bit for bit, -0 included
    EXPECT_EQ(reader.readFloat(), -2.0f);
    double doublesBack[2];
    reader.readDoubles(doublesBack, 2);
    EXPECT_EQ(doublesBack[0], 2.5);
    EXPECT_EQ(doublesBack[1], -1e300);
    EXPECT_EQ(reader.readDouble(), 0.1);
    uint16_t u16Back[3];
    reader.readU16s(u16Back, 3);
    EXPECT_EQ(std::vector<uint16_t>(u16Back, u16Back + 3), std::vector<uint16_t>(u16s, u16s + 3));
    uint32_t u32Back[2];
    reader.readU32s(u32Back, 2);
    EXPECT_EQ(u32Back[0], 0xDEADBEEFu);
    EXPECT_EQ(u32Back[1], 1u);
    uint8_t rawBack[3];
    reader.readBytes(rawBack, 3);
    EXPECT_EQ(std::vector<uint8_t>(rawBack, rawBack + 3), std::vector<uint8_t>(raw, raw + 3));
    EXPECT_EQ(reader.readString(), "h\xC3\xA9llo");
    EXPECT_EQ(reader.readVarU32(), 300u);
    EXPECT_EQ(reader.readToken(), node);
    // The null token reads back as two varU32 zeros.
    EXPECT_EQ(reader.readVarU32(), 0u);
    EXPECT_EQ(reader.readVarU32(), 0u);
    EXPECT_EQ(reader.getRemaining(), 0);

    // The floats are little-endian on the wire whatever the host.
    CPacketWriter one;
    one.writeFloat(1.0f);
    // 1.0f has the IEEE bits 0x3F800000, written low byte first.
    EXPECT_EQ(bytesOf(one), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
}

TEST(PacketWriter, MovedWriterKeepsItsBytes)
{
    CPacketWriter writer(tPacketType::Quit, nullptr, false);
    writer.writeU8(2);
    CPacketWriter moved(std::move(writer));
    // Here the header is plain 'q', with bit 7 clear.
    EXPECT_EQ(bytesOf(moved), (std::vector<uint8_t>{'q', 0x02}));
    // The moved-from writer reports no capacity of its own afterwards.
    EXPECT_EQ(writer.getCapacity(), 0);
}
