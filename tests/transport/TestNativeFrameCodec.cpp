#include "transport/CNativeFrameCodec.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CSharedFrameWriter.h"

#include "core/CPacketWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

Bytes escape(const Bytes& content)
{
    Bytes out(CNativeFrameCodec::escapedBound(content.size()));
    out.resize(CNativeFrameCodec::escape(content.data(), content.size(), out.data()));
    return out;
}

Bytes unescape(const Bytes& escaped, std::size_t capacity = CNativeFrameCodec::kMaxContent)
{
    Bytes out(capacity);
    out.resize(CNativeFrameCodec::unescape(escaped.data(), escaped.size(), out.data(), capacity));
    return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EscapeCase
{
    const char* name;
    Bytes content;
    Bytes frame;  // escaped content with the frame end
};

TEST(NativeFrameCodec, EscapesZeroRunsAndBack)
{
    const std::vector<EscapeCase> cases = {
        {"empty", {}, {0, 0}},
        {"no zeros", {0x41, 0x42}, {0x41, 0x42, 0, 0}},
        {"inner run", {0x41, 0, 0, 0x42}, {0x41, 0, 2, 0x42, 0, 0}},
        {"single zero", {0}, {0, 1, 0, 0}},
        {"leading zeros", {0, 0, 0, 7}, {0, 3, 7, 0, 0}},
        {"trailing zero", {0x41, 0}, {0x41, 0, 1, 0, 0}},
        {"31 zeros", zeros(31), {0, 31, 0, 0}},
        {"32 zeros and 43", join(zeros(32), {0x43}), {0, 31, 0, 1, 0x43, 0, 0}},
        {"62 zeros", zeros(62), {0, 31, 0, 31, 0, 0}},
        {"63 zeros", zeros(63), {0, 31, 0, 31, 0, 1, 0, 0}},
    };
    for (const EscapeCase& c : cases)
    {
        EXPECT_EQ(escape(c.content), c.frame) << c.name;
        const Bytes withoutEnd(c.frame.begin(), c.frame.end() - 2);
        EXPECT_EQ(unescape(withoutEnd), c.content) << c.name;
    }
}

TEST(NativeFrameCodec, RandomContentRoundTripsWithinTheBound)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round)
    {
        Bytes content(random() % 300);
        for (std::uint8_t& b : content)
            b = (random() % 3 == 0) ? static_cast<std::uint8_t>(random()) : 0;  // many zero runs
        const Bytes frame = escape(content);
        ASSERT_LE(frame.size(), CNativeFrameCodec::escapedBound(content.size()));
        // The frame end is the first pair of zero bytes.
        for (std::size_t i = 0; i + 3 < frame.size(); ++i)
            ASSERT_FALSE(frame[i] == 0 && frame[i + 1] == 0) << "round " << round << " offset " << i;
        ASSERT_EQ(unescape(Bytes(frame.begin(), frame.end() - 2)), content) << "round " << round;
    }
}

TEST(NativeFrameCodec, WorstCaseOfTheLongestContentFitsAFrame)
{
    Bytes content(CNativeFrameCodec::kMaxContent);
    for (std::size_t i = 0; i < content.size(); i += 2)
        content[i + 1] = 0x55;  // 00 55 00 55 ...
    EXPECT_LE(escape(content).size(), CNativeFrameCodec::kMaxFrame);
}

TEST(NativeFrameCodec, RejectsBrokenEscapes)
{
    EXPECT_THROW(unescape({0x41, 0, 32}), CBrokenFrame);      // count above 31
    EXPECT_THROW(unescape({0x41, 0}), CBrokenFrame);          // zero without its count
    EXPECT_THROW(unescape({0, 31}, 30), CBrokenFrame);        // run beyond the capacity
    EXPECT_THROW(unescape({1, 2, 3}, 2), CBrokenFrame);       // byte beyond the capacity
    EXPECT_EQ(unescape({0, 30}, 30), zeros(30));              // exactly full is fine
}

TEST(NativeFrameCodec, EscapingAfterZerosEqualsEscapingThemInPlace)
{
    // The leading run meets the content: it may end before it, go on into its zeros, or fill
    // a whole run of 31 there.
    const std::vector<Bytes> contents = {{}, {0}, {0, 0}, {5}, {0, 5}, {5, 0}, zeros(30), join(zeros(29), {9, 0})};
    for (std::size_t leading : {0u, 1u, 2u, 30u, 31u, 32u, 61u, 62u, 63u})
        for (const Bytes& content : contents)
        {
            Bytes out(CNativeFrameCodec::escapedBound(leading + content.size()));
            out.resize(CNativeFrameCodec::escapeAfterZeros(leading, content.data(), content.size(), out.data()));
            EXPECT_EQ(out, escape(join(zeros(leading), content)))
                << leading << " zeros before " << content.size() << " bytes";
        }
}

// The shared frame writer goes by a writer's serial where it can, instead of by the packet's
// bytes. These are the ways a packet can change under it; each must still give the frame that
// one plain build gives.
class SharedFrameWriterByWriter : public ::testing::Test
{
protected:
    static CPacketWriter writer(std::uint8_t fill, std::size_t bodyBytes)
    {
        CPacketWriter w = CPacketWriter::initBroadcastPacket(tPacketType::Event, nullptr);
        for (std::size_t i = 0; i < bodyBytes; ++i)
            w.writeU8(static_cast<std::uint8_t>(fill + i));
        return w;
    }
    static Bytes bytesOf(const CPacketWriter& w)
    {
        return Bytes(w.getData(), w.getData() + w.getSize());
    }
    Bytes plain(const CPacketWriter& w, std::uint16_t trailer)
    {
        std::size_t length = 0;
        const std::uint8_t* frame = mPlain.build(w.getData(), static_cast<std::size_t>(w.getSize()), trailer, length);
        return Bytes(frame, frame + length);
    }
    Bytes byWriter(const CPacketWriter& w, std::uint16_t trailer)
    {
        std::size_t length = 0;
        mShared.prepare(w);
        const std::uint8_t* frame = mShared.frame(trailer, length);
        return Bytes(frame, frame + length);
    }
    Bytes intoRoom(const CPacketWriter& w, std::uint16_t trailer)
    {
        mShared.prepare(w);
        Bytes room(mShared.maxFrameLength() + 8, 0xEE);
        room.resize(mShared.writeFrame(room.data(), trailer));
        return room;
    }

    CNativeFrameWriter mPlain;
    CSharedFrameWriter mShared;
};

TEST_F(SharedFrameWriterByWriter, AWriterChangedWithinOneBroadcastGetsItsNewFrame)
{
    CPacketWriter w = writer(1, 40);
    EXPECT_EQ(byWriter(w, 3), plain(w, 3));
    w.writeU8(7);  // appended between two recipients
    EXPECT_EQ(byWriter(w, 4), plain(w, 4));
    EXPECT_EQ(intoRoom(w, 5), plain(w, 5));
    w.writeU8(8);
    EXPECT_EQ(intoRoom(w, 5), plain(w, 5));
    EXPECT_EQ(byWriter(w, 5), plain(w, 5));
    // Replaced by another writer of the same length: the writer now holds other bytes.
    const CPacketWriter asked = writer(2, 42);
    asked.getSerial();
    w = writer(2, 42);
    EXPECT_EQ(intoRoom(w, 6), plain(w, 6));
    EXPECT_EQ(byWriter(w, 6), plain(w, 6));
    // A moved writer keeps its serial with its bytes; the emptied one never shares it.
    CPacketWriter moved = writer(4, 42);
    EXPECT_EQ(byWriter(moved, 7), plain(moved, 7));
    w = std::move(moved);
    EXPECT_EQ(intoRoom(w, 7), plain(w, 7));
    EXPECT_EQ(byWriter(moved, 8), plain(moved, 8));  // the header alone
}

TEST_F(SharedFrameWriterByWriter, ANewWriterInTheOldOnesPlaceIsNotTakenForIt)
{
    // The heap tends to hand the same addresses to a writer made right after one is destroyed:
    // same object address, same buffer address, same length, other bytes.
    for (int round = 0; round < 4; ++round)
    {
        auto w = std::make_unique<CPacketWriter>(writer(static_cast<std::uint8_t>(round), 24));
        ASSERT_EQ(intoRoom(*w, 11), plain(*w, 11)) << round;
        ASSERT_EQ(byWriter(*w, 12), plain(*w, 12)) << round;
    }
}

TEST_F(SharedFrameWriterByWriter, FramesWrittenIntoReservedRoomEqualPlainFrames)
{
    // Lengths around the cipher's blocks, including a trailer whose second byte starts a block;
    // trailers that encipher to zero bytes make the longest tails.
    for (std::size_t body : {0u, 13u, 14u, 15u, 30u, 200u})
    {
        const CPacketWriter w = writer(3, body);
        for (std::uint16_t trailer : {0x0000, 0x0001, 0x0100, 0x7DFF, 0x4A3C})
        {
            ASSERT_EQ(intoRoom(w, trailer), plain(w, trailer)) << body << " " << trailer;
            ASSERT_LE(intoRoom(w, trailer).size(), mShared.maxFrameLength());
        }
    }
    // A trailer chosen so that it enciphers to two zero bytes: the longest tail of this packet.
    const CPacketWriter w = writer(5, 20);
    const Bytes frame = plain(w, 0);
    Bytes content(CNativeFrameCodec::kMaxContent);
    content.resize(CNativeFrameCodec::unescape(frame.data(), frame.size() - 2, content.data(), content.size()));
    const auto zeroTrailer = static_cast<std::uint16_t>(content[content.size() - 2] | content[content.size() - 1] << 8);
    EXPECT_EQ(intoRoom(w, zeroTrailer), plain(w, zeroTrailer));
}

TEST_F(SharedFrameWriterByWriter, WritingWithoutAPreparedPacketOrTooLongAPacketThrows)
{
    std::uint8_t room[64];
    EXPECT_THROW(mShared.writeFrame(room, 1), std::logic_error);
    const CPacketWriter tooLong = writer(1, CNativeFrameWriter::kMaxPacket);  // header byte too
    EXPECT_THROW(mShared.prepare(tooLong), CFrameTooLong);
    EXPECT_THROW(mShared.writeFrame(room, 1), std::logic_error);
    const CPacketWriter fits = writer(1, 10);
    EXPECT_EQ(byWriter(fits, 2), plain(fits, 2));
}
}  // namespace
