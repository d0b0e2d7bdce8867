// The load tool's parts that a wrong figure would come from: the delay histogram, the framing
// (checked against the test client's own), the frame cutter and the Redis and NATS drivers'
// parsing of streams split anywhere.

#include "bench/CClientFrameCodec.h"
#include "bench/CFrameCutter.h"
#include "bench/CLatencyHistogram.h"
#include "bench/CLoadRun.h"
#include "bench/CNatsClient.h"
#include "bench/CRedisClient.h"
#include "bench/CRespReader.h"

#include "tests/client/CTestFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Samples of 1 to 10000 µs make each percentile's true value p × 10000. The histogram may round
// up, by at most 4% here, but never below the truth nor above the recorded maximum.
TEST(LatencyHistogram, PercentilesLieWithinABucketOfTheTruthAndNeverAboveTheLargestSample)
{
    CLatencyHistogram h;
    for (std::uint64_t us = 1; us <= 10000; ++us)
        h.record(us);
    const struct
    {
        double p;
        std::uint64_t truth;
    } cases[] = {{0.5, 5000}, {0.9, 9000}, {0.99, 9900}, {1.0, 10000}};
    for (const auto& c : cases)
    {
        const std::uint64_t got = h.percentile(c.p);
        EXPECT_GE(got, c.truth) << c.p;
        EXPECT_LE(static_cast<double>(got), static_cast<double>(c.truth) * 1.04) << c.p;
        EXPECT_LE(got, h.max()) << c.p;
    }

    CLatencyHistogram small;
    small.record(3);
    // This sample lands past the finite buckets. Merging must still carry it as both the maximum
    // and the top percentile.
    small.record(70000000000ULL);  // beyond every finite bucket edge in use
    CLatencyHistogram merged;
    merged.merge(h);
    merged.merge(small);
    // 10000 samples from h plus the two from small.
    EXPECT_EQ(10002u, merged.count());
    EXPECT_EQ(70000000000ULL, merged.max());
    EXPECT_EQ(70000000000ULL, merged.percentile(1.0));
    // A histogram with no samples answers 0 rather than reading an empty bucket.
    EXPECT_EQ(0u, CLatencyHistogram().percentile(0.5));
}

// The tool frames with the server's code; a client of the real protocol must be able to read it,
// and the tool must read what such a client's framing produces.
TEST(ClientFrameCodec, AgreesWithTheTestClientsFramingBothWays)
{
    // Both directions are checked against the test client's framing: what the codec appends must
    // equal the client's frame, for each flag value and key.
    CClientFrameCodec& codec = CClientFrameCodec::local();
    const Bytes hello = {'h', 13, 10, 3, 0, 0, 0, 0, 0};
    const Bytes event = {'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 7, 1, 2, 3};
    Bytes out;
    codec.append(out, hello.data(), hello.size(), 0x1234, true);
    EXPECT_EQ(CTestFraming::clientFrame(hello, true, 0x1234), out);
    out.clear();
    codec.append(out, event.data(), event.size(), 0x00FD, false);
    EXPECT_EQ(CTestFraming::clientFrame(event, false, 0x00FD), out);

    // The packet with the bytes 0x34, 0x12 after it is enciphered and escaped as a client would
    // send it. packetOf must give back the packet alone, leaving those two trailing bytes out of
    // its length.
    Bytes content = event;
    content.insert(content.end(), {0x34, 0x12});
    Bytes frame = CTestFraming::escape(CTestFraming::encipher(content));
    frame.resize(frame.size() - 2);  // without its frame end
    std::size_t length = 0;
    const std::uint8_t* packet = codec.packetOf(frame.data(), frame.size(), length);
    EXPECT_EQ(event, Bytes(packet, packet + length));
}

// The frames are joined into one stream, each followed by its 0, 0 end. The stream is then fed in
// pieces of every size from one byte to the whole stream, and each split must give the same frames
// with nothing left over.
TEST(FrameCutter, CutsTheSameFramesWhereverTheStreamIsSplit)
{
    // Zero runs of every escaped form, a zero pair right at the start, and an empty frame.
    const std::vector<Bytes> frames = {{1, 2, 3}, {0, 5, 9, 0, 31, 0, 1}, {}, {0, 2}, {7}};
    Bytes stream;
    for (const Bytes& f : frames)
    {
        stream.insert(stream.end(), f.begin(), f.end());
        stream.insert(stream.end(), {0, 0});
    }
    for (std::size_t piece = 1; piece <= stream.size(); ++piece)
    {
        std::vector<Bytes> cut;
        Bytes pending;
        for (std::size_t at = 0; at < stream.size(); at += piece)
        {
            pending.insert(pending.end(), stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece));
            const std::size_t used = CFrameCutter::cut(pending.data(), pending.size(), [&cut](const std::uint8_t* f, std::size_t n) {
                cut.emplace_back(f, f + n);
            });
            // cut() returns the bytes it consumed. The unconsumed tail is kept and offered again
            // in front of the next piece, as a socket reader would do.
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        }
        EXPECT_EQ(frames, cut) << "pieces of " << piece;
        EXPECT_TRUE(pending.empty()) << "pieces of " << piece;
    }
}

// Every proper prefix of a complete map, the empty one included, must make skip() report "not yet"
// rather than throw or read past the end.
TEST(RespReader, WaitsForIncompleteValuesAndRejectsUnknownTypes)
{
    const std::string whole = "%1\r\n$6\r\nserver\r\n$5\r\nredis\r\n";
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
    {
        const Bytes part = bytesOf(whole.substr(0, cut));
        CRespReader r(part.data(), part.size(), 0);
        EXPECT_FALSE(r.skip()) << "cut at " << cut;
    }
    // Once the map is whole, skip() passes over it and blob() reads the value after it. pos() then
    // sits at the very end, so both values were consumed.
    const Bytes all = bytesOf(whole + "$3\r\nabc\r\n");
    CRespReader r(all.data(), all.size(), 0);
    ASSERT_TRUE(r.skip());
    std::string_view text;
    ASSERT_TRUE(r.blob(text));
    EXPECT_EQ("abc", text);
    EXPECT_EQ(all.size(), r.pos());

    const Bytes unknown = bytesOf("?what\r\n");
    // '?' is not a known type mark, so the reader throws instead of waiting for more bytes.
    EXPECT_THROW(CRespReader(unknown.data(), unknown.size(), 0).skip(), std::runtime_error);
}

// A driver as a worker would drive it, without a socket: received bytes go through parse() in
// pieces, and what it leaves is offered again with the next piece.
template <class Client>
class CFedClient : public Client
{
public:
    using Client::Client;
    using Client::parse;

    // Same carry-over as the frame cutter test. Anything parse() throws reaches the caller, which
    // lets the error cases use EXPECT_THROW.
    void feed(const Bytes& stream, std::size_t piece)
    {
        Bytes pending;
        for (std::size_t at = 0; at < stream.size(); at += piece)
        {
            pending.insert(pending.end(), stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece));
            const std::size_t used = parse(pending.data(), pending.size(), loadwire::Clock::now());
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        }
        EXPECT_TRUE(pending.empty());
    }
};

// A payload of kPayloadSize bytes, written by writePayload for the given sender.
std::string payload(unsigned sender)
{
    std::string p(loadwire::kPayloadSize, '\0');
    loadwire::writePayload(reinterpret_cast<std::uint8_t*>(p.data()), 1000, sender);
    return p;
}

CLoadOptions optionsFor(tProtocol protocol)
{
    CLoadOptions o;
    o.protocol = protocol;
    return o;
}

// The stream holds INFO, PONG, PING and +OK control lines, three messages on zandrel-load (one
// with a reply subject), and one message on another subject, which must be ignored.
TEST(NatsClient, ReadsMessagesControlLinesAndTheSubscriptionWhereverTheStreamIsSplit)
{
    const std::string message = "MSG zandrel-load 1 16\r\n" + payload(7) + "\r\n";
    const std::string stream = "INFO {\"server_id\":\"x\",\"max_payload\":1048576}\r\nPONG\r\n" + message + "PING\r\n"
                             + "MSG zandrel-load 1 reply.to 16\r\n" + payload(0) + "\r\n" + "+OK\r\n"
                             + "MSG other.subject 1 3\r\nabc\r\n" + message;
    CLoadRun run(optionsFor(tProtocol::Nats));
    // Every piece size up to 40, then every 17th, covers all small splits and a sample of larger
    // ones without running every size.
    for (std::size_t piece = 1; piece <= stream.size(); piece += (piece < 40 ? 1 : 17))
    {
        CFedClient<CNatsClient> c(run, 0);
        c.feed(bytesOf(stream), piece);
        EXPECT_TRUE(c.ready()) << "pieces of " << piece;
        EXPECT_EQ(3u, c.mReceivedWhileSending) << "pieces of " << piece;  // two from client 8, one of its own
        // Only the two messages carrying another sender's payload give a delay; the client's own
        // message counts as received but not as a delay.
        EXPECT_EQ(2u, c.mLatency.count()) << "pieces of " << piece;
        EXPECT_TRUE(c.hasOutput()) << "the PING is answered";
    }
    CFedClient<CNatsClient> c(run, 0);
    // A server error line, or a verb the driver does not know, ends the client with an exception.
    EXPECT_THROW(c.feed(bytesOf("-ERR 'Authorization Violation'\r\n"), 64), std::runtime_error);
    EXPECT_THROW(c.feed(bytesOf("HELLO\r\n"), 64), std::runtime_error);
}

// The stream holds a map reply, the subscribe confirmation, an integer reply and a message on
// another channel. Only the two zandrel-load messages count as received.
TEST(RedisClient, ReadsPushesAndRepliesWhereverTheStreamIsSplit)
{
    const std::string message = ">3\r\n$7\r\nmessage\r\n$12\r\nzandrel-load\r\n$16\r\n" + payload(4) + "\r\n";
    const std::string stream = "%1\r\n$6\r\nserver\r\n$5\r\nredis\r\n"
                               ">3\r\n$9\r\nsubscribe\r\n$12\r\nzandrel-load\r\n:1\r\n"
                             + message + ":50\r\n" + ">3\r\n$7\r\nmessage\r\n$5\r\nother\r\n$3\r\nabc\r\n" + message;
    CLoadRun run(optionsFor(tProtocol::Redis));
    for (std::size_t piece = 1; piece <= stream.size(); piece += (piece < 40 ? 1 : 17))
    {
        CFedClient<CRedisClient> c(run, 0);
        c.feed(bytesOf(stream), piece);
        EXPECT_TRUE(c.ready()) << "pieces of " << piece;
        EXPECT_EQ(2u, c.mReceivedWhileSending) << "pieces of " << piece;
    }
    CFedClient<CRedisClient> c(run, 0);
    // An error reply throws, as it does for NATS.
    EXPECT_THROW(c.feed(bytesOf("-ERR unknown command\r\n"), 64), std::runtime_error);
}
}  // namespace
