// A connection's output on its own: a fake byte stream that takes as much as a test lets it,
// packet sources that give numbered bytes, and the reactor's pass ends driven by the test.

#include "transport/CConnectionOutput.h"

#include "core/CPacketWriter.h"
#include "transport/IByteStream.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Takes up to `room` bytes in all (unlimited by default), or throws once told to fail. The
// output only writes.
class FakeStream final : public IByteStream
{
public:
    long read(std::uint8_t*, std::size_t) override { return -1; }
    bool hasBuffered() const override { return false; }
    void shutdown() noexcept override {}
    std::string describe() const override { return {}; }
    std::size_t write(const std::uint8_t* data, std::size_t n) override
    {
        ++writes;
        if (fail)
            throw Poco::Net::ConnectionResetException("peer reset");
        const std::size_t taken = std::min(n, room);
        room -= taken;
        got.insert(got.end(), data, data + taken);
        return taken;
    }

    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
    std::size_t room = kUnlimited;
    bool fail = false;
    int writes = 0;
    Bytes got;
};

// Sends the body of what a source gives (the bytes behind the header) through the output, as it
// is: no framing.
class FakeConnection final : public INetworkConnection
{
public:
    void sendPacket(const CPacketWriter& packet, std::int32_t*, bool) override
    {
        output->append(packet.getData() + 1, static_cast<std::size_t>(packet.getSize()) - 1);
    }
    void close() override {}
    void sendLine(const std::string&) override {}

    CConnectionOutput* output = nullptr;
};

class FakeOwner final : public CConnectionOutput::IOwner
{
public:
    void outputFailed(const Poco::Exception& e) override { failures.push_back(e.displayText()); }
    void publishWaiting(std::size_t) override { ++published; }
    std::vector<std::string> failures;
    int published = 0;
};

struct SourceLog
{
    int calls = 0;
    bool destroyed = false;
    std::size_t given = 0;
};

// `total` bytes, each the low byte of its position plus `tag`, in packets of up to 1,000 bytes.
class CountingSource final : public IPacketSource
{
public:
    CountingSource(SourceLog& log, std::size_t total, std::uint8_t tag) : mLog(log), mTotal(total), mTag(tag) {}
    ~CountingSource() override { mLog.destroyed = true; }

    bool produce(INetworkConnection& connection, std::size_t budget) override
    {
        ++mLog.calls;
        std::size_t given = 0;
        while (mNext < mTotal && (given == 0 || given < budget))
        {
            CPacketWriter packet = CPacketWriter::initClientPacket(tPacketType::NoOp, nullptr);
            const std::size_t n = std::min<std::size_t>(1000, mTotal - mNext);
            for (std::size_t i = 0; i < n; ++i)
                packet.writeU8(static_cast<std::uint8_t>(mNext + i + mTag));
            connection.sendPacket(packet, nullptr, false);
            mNext += n;
            given += n;
        }
        mLog.given += given;
        return mNext < mTotal;
    }

    static Bytes expected(std::size_t total, std::uint8_t tag)
    {
        Bytes bytes(total);
        for (std::size_t i = 0; i < total; ++i)
            bytes[i] = static_cast<std::uint8_t>(i + tag);
        return bytes;
    }

private:
    SourceLog& mLog;
    std::size_t mTotal;
    std::uint8_t mTag;
    std::size_t mNext = 0;
};

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

void add(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

class ConnectionOutputTest : public ::testing::Test
{
protected:
    ConnectionOutputTest() { mConnection.output = &mOutput; }

    bool append(const Bytes& bytes) { return mOutput.append(bytes.data(), bytes.size()); }
    std::unique_ptr<IPacketSource> source(SourceLog& log, std::size_t total, std::uint8_t tag)
    {
        return std::make_unique<CountingSource>(log, total, tag);
    }
    // Pass ends, with a writable notice before each as the reactor would give one, until
    // nothing waits or nothing moves any more.
    void drain()
    {
        for (int idle = 0; idle < 3;)
        {
            const std::size_t before = mStream.got.size();
            mOutput.onWritable();
            mReactor.runPassEnd();
            idle = mStream.got.size() == before ? idle + 1 : 0;
        }
    }

    CNetworkReactor mReactor;
    Poco::Net::DatagramSocket mSocket{Poco::Net::SocketAddress::IPv4};  // never watched: interest changes do nothing
    FakeStream mStream;
    FakeConnection mConnection;
    FakeOwner mOwner;
    CConnectionOutput mOutput{mReactor, mSocket, mStream, mConnection, mOwner};
};

TEST_F(ConnectionOutputTest, BytesLeaveInOrderBehindEachSourceAndOnePassEndWritesThemTogether)
{
    SourceLog first;
    SourceLog second;
    const Bytes a = filled(100, 0xA1);
    const Bytes b = filled(300, 0xB2);
    const Bytes c = filled(50, 0xC3);
    ASSERT_TRUE(append(a));
    mOutput.sendFrom(source(first, 40000, 1));  // longer than one step: bytes wait behind it
    ASSERT_TRUE(append(b));
    mOutput.sendFrom(source(second, 5000, 2));
    ASSERT_TRUE(append(c));
    EXPECT_TRUE(mStream.got.empty()) << "nothing is written before the pass ends";

    drain();
    Bytes expected = a;
    add(expected, CountingSource::expected(40000, 1));
    add(expected, b);
    add(expected, CountingSource::expected(5000, 2));
    add(expected, c);
    EXPECT_EQ(mStream.got, expected);
    EXPECT_TRUE(first.destroyed && second.destroyed);
    EXPECT_EQ(mOutput.waiting(), 0u);

    // Bytes of one pass leave in one write.
    const int writes = mStream.writes;
    append(a);
    append(b);
    mReactor.runPassEnd();
    EXPECT_EQ(mStream.writes, writes + 1);
}

TEST_F(ConnectionOutputTest, OnlyBytesAppendedBehindASourceCountAgainstTheBound)
{
    mStream.room = 0;  // a reader that has stopped
    SourceLog log;
    mOutput.sendFrom(source(log, 4 << 20, 0));
    for (int i = 0; i < 5; ++i)
    {
        mOutput.onWritable();
        mReactor.runPassEnd();
    }
    EXPECT_GT(log.given, 0u);
    EXPECT_LT(log.given, CConnectionOutput::kSourceLowMark + CConnectionOutput::kSourceBudget + 1000)
        << "a source is asked only while little waits";

    const Bytes held = filled(CConnectionOutput::kMaxUnsent - 10, 0x11);
    EXPECT_TRUE(append(held)) << "the source's bytes do not count";
    EXPECT_TRUE(append(filled(10, 0x22)));
    EXPECT_FALSE(append(filled(1, 0x33))) << "one byte more passes the bound";
    EXPECT_EQ(mOutput.waiting(), log.given + CConnectionOutput::kMaxUnsent);
}

// The Quit that follows a burst under way: the burst is cut short, what the front holds goes
// first, then what was held behind the source, as far as the stream takes it, without waiting.
TEST_F(ConnectionOutputTest, CloseCutsTheSourceShortAndWritesWhatWaitsBehindIt)
{
    struct Case
    {
        std::size_t room;  // what the stream takes at the close ...
        bool behindFront;  // ... beyond what the front holds then
    };
    // All, a cut in the front, cuts in the held bytes and in the Quit, nothing.
    for (const Case& c : {Case{FakeStream::kUnlimited, false}, Case{5000, false}, Case{2000, true}, Case{4001, true},
                          Case{0, false}})
    {
        FakeStream stream;
        stream.room = 0;
        FakeConnection connection;
        CConnectionOutput output(mReactor, mSocket, stream, connection, mOwner);
        connection.output = &output;
        SourceLog log, later;
        const Bytes first = filled(20, 0xF1);
        output.append(first.data(), first.size());
        output.sendFrom(source(log, 1 << 20, 7));
        // Held behind the first source: bytes, a second source never asked, the Quit.
        const Bytes middle = filled(4000, 0x3C);
        output.append(middle.data(), middle.size());
        output.sendFrom(source(later, 1 << 20, 9));
        const Bytes quit = filled(3, 0x71);
        output.append(quit.data(), quit.size());
        const int calls = log.calls;

        const std::size_t room = c.behindFront ? first.size() + log.given + c.room : c.room;
        stream.room = room;
        output.closeNow();
        EXPECT_TRUE(log.destroyed);
        EXPECT_EQ(log.calls, calls) << "no more is asked of the source";
        EXPECT_EQ(later.calls, 0);
        Bytes expected = first;
        add(expected, CountingSource::expected(log.given, 7));
        add(expected, middle);
        add(expected, quit);
        expected.resize(std::min(expected.size(), room));
        EXPECT_EQ(stream.got, expected) << "room " << room;
        EXPECT_TRUE(output.stopped());
    }
}

TEST_F(ConnectionOutputTest, SourcesOfAllConnectionsGiveAtMostTheAllowanceInOnePass)
{
    FakeStream otherStream;
    FakeConnection otherConnection;
    CConnectionOutput other(mReactor, mSocket, otherStream, otherConnection, mOwner);
    otherConnection.output = &other;
    SourceLog mine;
    SourceLog theirs;
    mReactor.runPassEnd();  // a pass of the test's own
    mOutput.sendFrom(source(mine, 8 << 20, 0));
    other.sendFrom(source(theirs, 8 << 20, 0));
    for (int notice = 0; notice < 200; ++notice)
    {
        mOutput.onWritable();
        other.onWritable();
    }
    const std::size_t inOnePass = mine.given + theirs.given;
    EXPECT_LE(inOnePass, CConnectionOutput::kSourcesPerPass + 2 * CConnectionOutput::kSourceBudget);
    EXPECT_GT(theirs.given, 0u);

    // A source handed to an idle output once the allowance is spent is not forgotten: its pass
    // end asks it (and goes on watching for writability).
    FakeStream lateStream;
    FakeConnection lateConnection;
    FakeOwner lateOwner;
    CConnectionOutput late(mReactor, mSocket, lateStream, lateConnection, lateOwner);
    lateConnection.output = &late;
    SourceLog lateLog;
    late.sendFrom(source(lateLog, 1000, 0));
    EXPECT_EQ(lateLog.given, 0u);

    mReactor.runPassEnd();
    EXPECT_EQ(lateOwner.published, 1);
    mOutput.onWritable();
    EXPECT_GT(mine.given + theirs.given, inOnePass) << "the next pass gives more";
}

// With a flush delay, the first pass end writes at once and the small ones within the delay wait
// for one write when it is over; a front that has grown past kDelayBelow, or that answers the
// peer, goes at its pass end.
TEST_F(ConnectionOutputTest, AFlushDelayGathersSmallPassesIntoOneWrite)
{
    using namespace std::chrono_literals;
    mReactor.setFlushDelay(std::chrono::microseconds(200ms));
    ASSERT_TRUE(append(filled(10, 1)));
    mReactor.runPassEnd();
    EXPECT_EQ(mStream.got.size(), 10u) << "nothing was written lately: no wait";
    const int writes = mStream.writes;
    for (std::uint8_t pass = 2; pass < 5; ++pass)
    {
        ASSERT_TRUE(append(filled(10, pass)));
        mReactor.runPassEnd();
    }
    EXPECT_EQ(mStream.got.size(), 10u);
    const auto start = std::chrono::steady_clock::now();
    while (mStream.got.size() < 40 && std::chrono::steady_clock::now() - start < 5s)
        mReactor.runOnce(1000ms);  // the wait ends when the delay is over
    EXPECT_EQ(mStream.got.size(), 40u);
    EXPECT_EQ(mStream.writes, writes + 1);
    EXPECT_EQ(mStream.got.back(), 4);

    ASSERT_TRUE(append(filled(10, 5)));
    mReactor.runPassEnd();  // within the delay again: waits
    ASSERT_TRUE(append(filled(CConnectionOutput::kDelayBelow, 6)));
    mReactor.runPassEnd();
    EXPECT_EQ(mStream.got.size(), 50u + CConnectionOutput::kDelayBelow) << "a large front does not wait";

    // A peer that was heard from may be waiting for what it is sent now: no delay for it.
    ASSERT_TRUE(append(filled(10, 7)));
    mOutput.heardFromPeer();
    mReactor.runPassEnd();
    EXPECT_EQ(mStream.got.size(), 60u + CConnectionOutput::kDelayBelow) << "an answer does not wait";
    ASSERT_TRUE(append(filled(10, 8)));
    mReactor.runPassEnd();
    EXPECT_EQ(mStream.got.size(), 60u + CConnectionOutput::kDelayBelow) << "only the pass that answers goes";
}

// Outputs that wait for the delay together: one that goes away while waiting is forgotten, and
// the others are still written when the delay is over, each once.
TEST_F(ConnectionOutputTest, AnOutputGoneWhileWaitingForTheDelayLeavesTheOthersToBeSent)
{
    using namespace std::chrono_literals;
    mReactor.setFlushDelay(std::chrono::microseconds(100ms));
    struct Other
    {
        FakeStream stream;
        FakeConnection connection;
        FakeOwner owner;
        std::unique_ptr<CConnectionOutput> output;
    };
    std::vector<std::unique_ptr<Other>> others(4);
    for (auto& other : others)
    {
        other = std::make_unique<Other>();
        other->output =
            std::make_unique<CConnectionOutput>(mReactor, mSocket, other->stream, other->connection, other->owner);
        other->connection.output = other->output.get();
        for (std::uint8_t pass = 1; pass <= 2; ++pass)  // the first goes at once, the second waits
        {
            ASSERT_TRUE(other->output->append(filled(10, pass).data(), 10));
            mReactor.runPassEnd();
        }
        ASSERT_EQ(other->stream.got.size(), 10u);
    }
    others[1]->output.reset();
    others[3]->output.reset();
    const auto start = std::chrono::steady_clock::now();
    while ((others[0]->stream.got.size() < 20 || others[2]->stream.got.size() < 20) &&
           std::chrono::steady_clock::now() - start < 5s)
        mReactor.runOnce(1000ms);
    for (int i : {0, 2})
    {
        EXPECT_EQ(others[i]->stream.got.size(), 20u);
        EXPECT_EQ(others[i]->stream.writes, 2);
    }

    // When every waiting output has gone, the delay's call goes with them.
    ASSERT_TRUE(others[0]->output->append(filled(10, 3).data(), 10));
    mReactor.runPassEnd();
    others[0]->output.reset();
    others[2]->output.reset();
    mReactor.runOnce(200ms);  // nothing left to send: must not touch the outputs that are gone
}

TEST_F(ConnectionOutputTest, AStreamErrorAtThePassEndGoesToTheOwnerAndAnEarlyWriteThrows)
{
    mStream.fail = true;
    ASSERT_TRUE(append(filled(10, 1)));
    mReactor.runPassEnd();
    ASSERT_EQ(mOwner.failures.size(), 1u);
    EXPECT_NE(mOwner.failures[0].find("peer reset"), std::string::npos);

    // Past kFlushEarly the bytes are written within the pass: the error reaches the caller.
    EXPECT_THROW(append(filled(CConnectionOutput::kFlushEarly, 2)), Poco::Exception);
    mOutput.stop();
    mReactor.runPassEnd();
    EXPECT_EQ(mOwner.failures.size(), 1u) << "a stopped output writes nothing";
}

}  // namespace
