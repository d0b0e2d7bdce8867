// Hostile byte streams: valid native frames and HTTP requests, mutated at random and split at
// random points, fed through the receive side of a connection. Whatever arrives, the readers may
// only yield packets that fit a frame, or throw the errors that end the connection; under the
// sanitizers any read or write outside the receive and content areas fails the run.

#include "tests/client/CTestHttp.h"
#include "transport/CHttpRequestReader.h"
#include "transport/CNativeFrameCodec.h"
#include "transport/CNativeFrameReader.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CReceiveArea.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Flips, inserts or deletes a few bytes; zero bytes and line ends are favoured because the
// readers cut at them.
Bytes mutate(Bytes bytes, std::mt19937& random)
{
    static const std::uint8_t kFavoured[] = {0, 0, '\r', '\n', '&', '=', '0', 0xFF, 31, 32};
    const int edits = static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !bytes.empty(); ++i)
    {
        const size_t at = random() % bytes.size();
        const std::uint8_t value = random() % 2 ? kFavoured[random() % sizeof(kFavoured)]
                                                : static_cast<std::uint8_t>(random());
        switch (random() % 3)
        {
        case 0: bytes[at] = value; break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), value); break;
        default: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
    }
    return bytes;
}

// Feeds the stream in random pieces, as reads would deliver it, draining the reader after each
// piece. Stops where a connection would end: an error, or an area that is full.
template <class Drain>
void feed(CReceiveArea& area, const Bytes& stream, std::mt19937& random, Drain drain)
{
    size_t at = 0;
    try
    {
        while (at < stream.size())
        {
            if (area.room() == 0)
                return;
            const size_t piece = std::min({stream.size() - at, area.room(), size_t(1) + random() % 300});
            std::memcpy(area.space(), stream.data() + at, piece);
            area.commit(piece);
            at += piece;
            drain();
        }
    }
    catch (const std::runtime_error&)
    {
        // CBrokenFrame, CHttpError, CText64Error: the connection ends.
    }
    catch (int)
    {
        // Not expected from the readers themselves, but a malformed packet would end it too.
    }
}

Bytes nativeStream(std::mt19937& random)
{
    CNativeFrameWriter writer;
    Bytes stream;
    for (int frame = 0; frame < 4; ++frame)
    {
        Bytes packet(1 + random() % 60);
        for (auto& b : packet)
            b = static_cast<std::uint8_t>(random() % 3 ? random() : 0);
        size_t length = 0;
        const std::uint8_t* bytes = writer.build(packet.data(), packet.size(), 0x0102, length);
        stream.insert(stream.end(), bytes, bytes + length);
    }
    // A client's stream begins with the plaintext preamble of its Hello.
    stream.insert(stream.begin(), {'h', '\r', '\n'});
    return stream;
}

Bytes httpStream(std::mt19937& random)
{
    std::vector<Bytes> packets(1 + random() % 3);
    for (auto& packet : packets)
    {
        packet.resize(1 + random() % 60);
        for (auto& b : packet)
            b = static_cast<std::uint8_t>(random());
    }
    return random() % 2 ? CTestHttp::postRequest(packets[0]) : CTestHttp::chunkedRequest(packets);
}
}  // namespace

TEST(HostileStreamTest, NativeFramesYieldOnlyPacketsThatFit)
{
    std::mt19937 random(1212);
    int delivered = 0;
    for (int round = 0; round < 3000; ++round)
    {
        CReceiveArea area;
        CNativeFrameReader reader(area);
        const Bytes stream = mutate(nativeStream(random), random);
        feed(area, stream, random, [&] {
            std::uint8_t* data = nullptr;
            size_t size = 0;
            while (reader.nextPacket(data, size))
            {
                ASSERT_LE(size, CNativeFrameCodec::kMaxContent);
                ++delivered;
            }
        });
    }
    // Most frames survive a few edits: the streams really reach the deciphering path.
    EXPECT_GT(delivered, 3000);
}

TEST(HostileStreamTest, HttpRequestsYieldOnlyPacketsThatFit)
{
    std::mt19937 random(2026);
    int delivered = 0;
    for (int round = 0; round < 3000; ++round)
    {
        CReceiveArea area;
        CHttpRequestReader reader(area);
        Bytes stream = mutate(httpStream(random), random);
        const Bytes second = httpStream(random);
        stream.insert(stream.end(), second.begin(), second.end());
        feed(area, stream, random, [&] {
            std::uint8_t* data = nullptr;
            size_t size = 0;
            for (;;)
            {
                const CHttpRequestReader::tStep step = reader.next(data, size);
                if (step != CHttpRequestReader::tStep::Packet)
                {
                    if (step != CHttpRequestReader::tStep::NeedMore)
                        throw std::runtime_error("rejected");
                    return;
                }
                ASSERT_LE(size, CReceiveArea::kCapacity);
                ++delivered;
            }
        });
    }
    EXPECT_GT(delivered, 3000);
}
