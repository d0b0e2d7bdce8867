/*
 * Tests CNativeFrameReader, which takes frames out of a CReceiveArea, each ended by two zero bytes
 * and unescaped with CNativeFrameCodec. It returns their packets through nextPacket without the
 * two-byte trailer. A stream's first frame keeps a three-byte plaintext preamble with the rest
 * enciphered by CPacketCipher, while later frames come from CNativeFrameWriter. The fixture's feed
 * copies one read into the area, and drain calls nextPacket until it returns false. Further tests
 * cover broken frames throwing CBrokenFrame, how CReceiveArea borrows and parks the thread's
 * buffer between reads, and CNativeFrameWriter's length limit and trailer.
 */
#include "transport/CNativeFrameReader.h"
#include "transport/CNativeFrameWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Its first three bytes form the preamble that firstFrame leaves in plaintext.
const Bytes hello = {'h', 13, 10, 3, 0, 0, 0, 0, 0};

Bytes frameOf(const Bytes& content)
{
    Bytes frame(CNativeFrameCodec::escapedBound(content.size()));
    // escapedBound gives room for the worst case; the vector is then cut to the length escape
    // reports, which includes the two-zero frame end.
    frame.resize(CNativeFrameCodec::escape(content.data(), content.size(), frame.data()));
    return frame;
}

// A client's first frame: the preamble in plaintext, the rest of the packet and the trailer
// enciphered.
Bytes firstFrame(const Bytes& packet, std::uint16_t trailer = 0x1234)
{
    Bytes content = packet;
    // The trailer goes low byte first: 0x1234 adds 0x34 then 0x12.
    content.push_back(static_cast<std::uint8_t>(trailer));
    content.push_back(static_cast<std::uint8_t>(trailer >> 8));
    // Enciphers in place from the fourth byte on, leaving the three-byte preamble readable.
    CPacketCipher().encrypt(content.data() + 3, content.data() + 3, content.size() - 3);
    return frameOf(content);
}

Bytes laterFrame(const Bytes& packet, std::uint16_t trailer = 0x0042)
{
    CNativeFrameWriter writer;
    std::size_t length = 0;
    const std::uint8_t* frame = writer.build(packet.data(), packet.size(), trailer, length);
    // The frame is copied out before the writer is destroyed at the end of the function.
    return Bytes(frame, frame + length);
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class NativeFrameReaderTest : public ::testing::Test
{
protected:
    void feed(const Bytes& bytes) { feed(bytes.data(), bytes.size()); }
    void feed(const std::uint8_t* bytes, std::size_t n)
    {
        ASSERT_LE(n, area.room());
        std::memcpy(area.space(), bytes, n);
        area.commit(n);
    }
    // Every packet complete so far.
    std::vector<Bytes> drain()
    {
        std::vector<Bytes> packets;
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        // nextPacket returns false when no complete frame is left; otherwise data and size
        // describe the packet.
        while (reader.nextPacket(data, size))
            packets.emplace_back(data, data + size);
        return packets;
    }

    CReceiveArea area;
    // Declared after area, so the area exists before the reader is constructed on it.
    CNativeFrameReader reader{area};
};

TEST_F(NativeFrameReaderTest, FirstFrameKeepsThePreambleAndDropsTheTrailer)
{
    feed(firstFrame(hello));
    EXPECT_EQ(drain(), std::vector<Bytes>{hello});
    EXPECT_EQ(area.pending(), 0u);
}

TEST_F(NativeFrameReaderTest, CutsSeveralFramesAndKeepsAHalfFrameForTheNextRead)
{
    const Bytes p1 = {'k', 1, 0, 0, 0, 0, 0, 0, 0};
    const Bytes p2 = {'c', 1, 'h', 'i', 0};
    const Bytes p3(300, 'x');
    const Bytes third = laterFrame(p3);
    const Bytes stream = join({firstFrame(hello), laterFrame(p1), laterFrame(p2), third});
    // Cuts the stream inside the third frame, so only its first third.size() - third.size()/2
    // bytes arrive in the first read.
    const std::size_t cut = stream.size() - third.size() / 2;

    feed(stream.data(), cut);
    EXPECT_EQ(drain(), (std::vector<Bytes>{hello, p1, p2}));
    // Only the half-read third frame stays: if that frame were 301 bytes, 150 arrive later and 151
    // remain pending.
    EXPECT_EQ(area.pending(), third.size() - (stream.size() - cut));
    feed(stream.data() + cut, stream.size() - cut);
    EXPECT_EQ(drain(), std::vector<Bytes>{p3});
    EXPECT_EQ(area.pending(), 0u);
}

TEST_F(NativeFrameReaderTest, AnySplitOfTheStreamGivesTheSamePackets)
{
    // Zero bytes in the packets make escapes and frame ends straddle the reads.
    const std::vector<Bytes> packets = {hello, {'e', 0, 0, 0, 5}, {0, 0}, Bytes(70, 0), {'q', 0}};
    Bytes stream = firstFrame(packets[0]);
    for (std::size_t i = 1; i < packets.size(); ++i)
        stream = join({stream, laterFrame(packets[i], static_cast<std::uint16_t>(i << 8))});

    for (std::size_t chunk : {1u, 2u, 3u, 7u})
    {
        CReceiveArea freshArea;
        CNativeFrameReader fresh(freshArea);
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
        {
            const std::size_t n = std::min(chunk, stream.size() - at);
            std::memcpy(freshArea.space(), stream.data() + at, n);
            freshArea.commit(n);
            std::uint8_t* data = nullptr;
            std::size_t size = 0;
            while (fresh.nextPacket(data, size))
                got.emplace_back(data, data + size);
        }
        EXPECT_EQ(got, packets) << "chunk " << chunk;
    }
}

TEST_F(NativeFrameReaderTest, TheLongestPacketPasses)
{
    // kMaxPacket zero bytes, the longest packet the writer accepts.
    const Bytes big(CNativeFrameWriter::kMaxPacket, 0);
    feed(join({firstFrame(hello), laterFrame(big)}));
    EXPECT_EQ(drain(), (std::vector<Bytes>{hello, big}));
}

struct BrokenCase
{
    const char* name;
    Bytes stream;
};

TEST(NativeFrameReader, BrokenFramesThrow)
{
    Bytes noPreamble = firstFrame(hello);
    // Changing the first byte spoils the plaintext preamble.
    noPreamble[0] = 'H';
    // Content one byte longer than a receiver can hold, made of zero runs so that it fits the
    // receive area.
    const Bytes overlong = frameOf(Bytes(CNativeFrameCodec::kMaxContent + 1, 0));
    const std::vector<BrokenCase> cases = {
        {"count above 31", join({firstFrame(hello), {0x41, 0, 32, 0, 0}})},
        {"first frame without preamble", noPreamble},
        {"first frame is the preamble alone", frameOf({'h', 13, 10})},
        {"first frame without a whole trailer", frameOf({'h', 13, 10, 9})},
        {"empty later frame", join({firstFrame(hello), {0, 0}})},
        {"later frame of one byte", join({firstFrame(hello), {7, 0, 0}})},
        {"content over 10240 bytes", join({firstFrame(hello), overlong})},
    };
    for (const BrokenCase& c : cases)
    {
        CReceiveArea area;
        CNativeFrameReader reader(area);
        std::memcpy(area.space(), c.stream.data(), c.stream.size());
        area.commit(c.stream.size());
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        // The loop sits inside EXPECT_THROW, so frames before the broken one may be taken first
        // and the throw may come on any call.
        EXPECT_THROW(while (reader.nextPacket(data, size)) {}, CBrokenFrame) << c.name;
    }
}

TEST_F(NativeFrameReaderTest, AFullAreaWithoutFrameEndLeavesNoRoom)
{
    const Bytes stuff(CNativeFrameCodec::kMaxFrame, 'z');
    // The 'z' bytes hold no zero pair, so no frame end appears, nothing is taken and the area ends
    // with no room.
    feed(stuff);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(area.room(), 0u);
}

// Reads as a connection makes them: into the thread's buffer, parked in between. Between reads
// the area holds exactly the bytes of the frame that waits for more, or nothing.
TEST(ReceiveArea, BetweenReadsHoldsOnlyTheUnfinishedFrame)
{
    const std::vector<Bytes> packets = {hello, Bytes(3000, 'a'), {'q', 0}, Bytes(9000, 0), {'k', 1, 2}};
    Bytes stream = firstFrame(packets[0]);
    for (std::size_t i = 1; i < packets.size(); ++i)
    {
        const Bytes frame = laterFrame(packets[i], static_cast<std::uint16_t>(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (std::size_t chunk : {1u, 700u, 4096u, 15363u})
    {
        CReceiveArea area;
        CNativeFrameReader reader(area);
        // Another connection's area, parked with bytes of its own, is never disturbed.
        CReceiveArea other;
        // The other area takes the thread buffer, writes "abc" and parks, so the test can check
        // its bytes survive every borrow by the first area.
        other.borrowThreadBuffer();
        std::memcpy(other.space(), "abc", 3);
        other.commit(3);
        other.park();

        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size();)
        {
            area.borrowThreadBuffer();
            // While one area holds the thread buffer, another area may not borrow it.
            EXPECT_THROW(other.borrowThreadBuffer(), std::logic_error);  // one area at a time
            // Each read is limited by the piece size, the bytes left in the stream and the room
            // left in the area.
            const std::size_t n = std::min({chunk, stream.size() - at, area.room()});
            std::memcpy(area.space(), stream.data() + at, n);
            area.commit(n);
            at += n;
            std::uint8_t* data = nullptr;
            std::size_t size = 0;
            while (reader.nextPacket(data, size))
                got.emplace_back(data, data + size);
            area.park();
            // After parking, the area owns just the bytes still waiting to complete a frame.
            ASSERT_EQ(area.ownedBytes(), area.pending()) << "chunk " << chunk << " at " << at;
        }
        EXPECT_EQ(got, packets) << "chunk " << chunk;
        EXPECT_EQ(area.ownedBytes(), 0u);
        ASSERT_EQ(other.pending(), 3u);
        EXPECT_EQ(std::memcmp(other.data(), "abc", 3), 0);
    }
}

TEST(NativeFrameWriter, RefusesAPacketThatNoReceiverCanHold)
{
    CNativeFrameWriter writer;
    // One byte over kMaxPacket is refused with CFrameTooLong.
    const Bytes big(CNativeFrameWriter::kMaxPacket + 1, 1);
    std::size_t length = 0;
    EXPECT_THROW(writer.build(big.data(), big.size(), 0, length), CFrameTooLong);
}

TEST(NativeFrameWriter, LeavesThePacketUnchangedAndAddsOneTrailer)
{
    CNativeFrameWriter writer;
    const Bytes packet = {'h', 3, 0x55};
    std::size_t length = 0;
    const std::uint8_t* frame = writer.build(packet.data(), packet.size(), 0xFDFF, length);
    Bytes content(CNativeFrameCodec::kMaxContent);
    ASSERT_GE(length, 2u);
    EXPECT_EQ(frame[length - 1], 0);
    EXPECT_EQ(frame[length - 2], 0);
    content.resize(CNativeFrameCodec::unescape(frame, length - 2, content.data(), content.size()));
    // Later frames encipher the whole content, the packet and its trailer alike, unlike the first
    // frame with its plaintext preamble.
    CPacketCipher().decrypt(content.data(), content.data(), content.size());
    // Trailer 0xFDFF comes back low byte first, as 0xFF then 0xFD.
    EXPECT_EQ(content, (Bytes{'h', 3, 0x55, 0xFF, 0xFD}));
    // build reads the packet without changing it.
    EXPECT_EQ(packet, (Bytes{'h', 3, 0x55}));
}
}  // namespace
