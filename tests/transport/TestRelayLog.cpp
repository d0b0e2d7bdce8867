// The relay log and its ranges on their own: a fake connection records what a range sends and
// checks the frame it finds prepared for each packet.

#include "transport/CRelayLog.h"

#include "core/CPacketWriter.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CSharedFrameWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Packet number `number`, `size` bytes long; the filler makes the ciphertext of each one differ.
CPacketWriter relayPacket(std::uint32_t number, std::size_t size)
{
    CPacketWriter p = CPacketWriter::initBroadcastPacket(tPacketType::NoOp, nullptr);
    p.writeU32(number);
    const std::vector<std::uint8_t> filler(size - 5, static_cast<std::uint8_t>(number * 7 + 1));
    p.writeBytes(filler.data(), static_cast<std::int32_t>(filler.size()));
    return p;
}

std::size_t sizeOf(std::uint32_t number) { return 40 + number % 5 * 300; }

// Records the number of each packet sent. A range leaves the thread's frame writer prepared with
// the packet it sends, as a relay to many leaves it for all but the first: the frame is taken
// without preparing, and must be the one a frame of its own would be.
class RecordingConnection final : public INetworkConnection
{
public:
    void sendPacket(const CPacketWriter& packet, std::int32_t*, bool) override
    {
        std::uint32_t number = 0;
        std::memcpy(&number, packet.getData() + 1, sizeof number);
        sent.push_back(number);
        const auto trailer = static_cast<std::uint16_t>(number * 131);
        std::size_t length = 0;
        const std::uint8_t* frame = CSharedFrameWriter::forThisThread().frame(trailer, length);
        const std::vector<std::uint8_t> got(frame, frame + length);
        frame = mPlain.build(packet.getData(), static_cast<std::size_t>(packet.getSize()), trailer, length);
        EXPECT_EQ(got, std::vector<std::uint8_t>(frame, frame + length)) << "packet " << number;
    }
    void close() override {}
    void sendLine(const std::string&) override {}

    std::vector<std::uint32_t> sent;

private:
    CNativeFrameWriter mPlain;
};

// What the transport does with one relay to the clients that are behind: adds it to the log
// once, gives it to each one's range (extends the range, or begins one where it may not), and
// releases the caller's hold.
class RelayTest : public ::testing::Test
{
protected:
    using Range = std::unique_ptr<CRelayRange>;

    struct Recipient
    {
        CRelayRange::COwner owner;
        Range range;  // the open one
        bool begin = false;  // the next relay begins a new range
    };

    void relay(std::uint32_t number, std::vector<Recipient*> recipients)
    {
        const CPacketWriter packet = relayPacket(number, sizeOf(number));
        std::uint64_t index = 0;
        ASSERT_TRUE(mLog.add(packet, index));
        mLast = index;
        for (Recipient* r : recipients)
        {
            if (!r->range || r->begin || !r->range->extend(index, sizeOf(number)))
            {
                r->range = std::make_unique<CRelayRange>(mLog, r->owner, index, sizeOf(number));
                r->begin = false;
            }
        }
        mLog.release(index);
        // Other traffic of the thread prepares its own packets meanwhile.
        CSharedFrameWriter::forThisThread().prepare(relayPacket(999, 20));
    }

    static std::size_t bytesOf(std::uint32_t from, std::uint32_t to)
    {
        std::size_t bytes = 0;
        for (std::uint32_t n = from; n < to; ++n)
            bytes += sizeOf(n);
        return bytes;
    }

    CRelayLog mLog;
    std::uint64_t mLast = 0;  // the index of the last relay
    RecordingConnection mConnection;
};

// Whatever the budget, a range sends its relays in order, at least one per call and no more once
// the budget is spent, and takes new ones only at its end: relays extended while it is under way
// follow those it has. What it owes is its owner's until sent.
TEST_F(RelayTest, ARangeSendsItsRelaysInOrderWithAnyBudgetAndGrowsOnlyAtItsEnd)
{
    for (const std::size_t budget : {std::size_t{1}, std::size_t{700}, std::size_t{1} << 20})
    {
        SCOPED_TRACE(budget);
        mConnection.sent.clear();
        Recipient r;
        for (std::uint32_t n = 0; n < 6; ++n)
            relay(n, {&r});
        EXPECT_EQ(r.owner.mOpen, r.range.get());
        EXPECT_EQ(r.owner.mOwed, bytesOf(0, 6));
        // Only the next index extends it: one it already has, or one past a gap, is refused.
        EXPECT_FALSE(r.range->extend(mLast, sizeOf(5)));
        EXPECT_FALSE(r.range->extend(mLast + 2, sizeOf(7)));
        EXPECT_EQ(r.owner.mOwed, bytesOf(0, 6));

        std::uint32_t number = 6;
        bool more = true;
        for (int calls = 0; more; ++calls)
        {
            ASSERT_LT(calls, 100);
            const std::size_t before = mConnection.sent.size();
            more = r.range->produce(mConnection, budget);
            ASSERT_GT(mConnection.sent.size(), before) << "at least one per call";
            std::size_t given = 0;
            for (std::size_t i = before; i + 1 < mConnection.sent.size(); ++i)
                given += sizeOf(mConnection.sent[i]);
            EXPECT_LT(given, budget) << "nothing more once the budget is spent";
            // Under way, it still grows at its end, until the tenth.
            if (more && number < 10)
                relay(number++, {&r});
            const std::uint32_t sentUpTo = mConnection.sent.back() + 1;
            EXPECT_EQ(r.owner.mOwed, bytesOf(sentUpTo, number));
        }
        std::vector<std::uint32_t> expected;
        for (std::uint32_t n = 0; n < number; ++n)
            expected.push_back(n);
        EXPECT_EQ(mConnection.sent, expected);
        EXPECT_EQ(r.owner.mOwed, 0u);
        EXPECT_EQ(mLog.kept(), 0u) << "nothing owed, nothing kept";
        EXPECT_EQ(mLog.bytes(), 0u);
    }
}

// Ranges of three clients at different places in the log: an entry stays while one of them still
// owes it, however the others moved or ended, and goes once none does. A range that ends gives
// back what it owed and is no longer its owner's open one.
TEST_F(RelayTest, TheLogKeepsAnEntryOnlyWhileARangeOwesIt)
{
    Recipient a, b, c;
    relay(0, {});  // nobody behind: not kept past its relay
    EXPECT_EQ(mLog.kept(), 0u);
    for (std::uint32_t n = 1; n <= 3; ++n)
        relay(n, {&a});
    relay(4, {&a, &b});
    relay(5, {&a, &b});
    b.begin = true;  // something else was sent to b: its next relay begins another range
    Range bFirst = std::move(b.range);
    relay(6, {&b});
    relay(7, {&b, &c});
    relay(8, {&c});
    EXPECT_EQ(b.owner.mOpen, b.range.get());
    EXPECT_EQ(b.owner.mOwed, bytesOf(4, 8));
    EXPECT_EQ(mLog.kept(), 8u);
    EXPECT_EQ(mLog.bytes(), bytesOf(1, 9));

    // a sends two: the two before everyone's next entry go.
    EXPECT_TRUE(a.range->produce(mConnection, 1));
    EXPECT_TRUE(a.range->produce(mConnection, 1));
    EXPECT_EQ(mLog.kept(), 6u);
    EXPECT_EQ(mLog.bytes(), bytesOf(3, 9));
    // b's ranges send all they have; a still owes from 3 on.
    EXPECT_FALSE(bFirst->produce(mConnection, 1 << 20));
    EXPECT_FALSE(b.range->produce(mConnection, 1 << 20));
    EXPECT_EQ(mLog.kept(), 6u);
    EXPECT_EQ(b.owner.mOwed, 0u);
    bFirst.reset();
    EXPECT_EQ(b.owner.mOpen, b.range.get()) << "only the open range clears it";
    b.range.reset();
    EXPECT_EQ(b.owner.mOpen, nullptr);

    // a ends before sending the rest (its client left): what only it owed goes; c's stays.
    a.range.reset();
    EXPECT_EQ(a.owner.mOwed, 0u);
    EXPECT_EQ(a.owner.mOpen, nullptr);
    EXPECT_EQ(mLog.kept(), 2u);
    EXPECT_EQ(mLog.bytes(), bytesOf(7, 9));
    // c ends without having sent anything.
    c.range.reset();
    EXPECT_EQ(c.owner.mOwed, 0u);
    EXPECT_EQ(mLog.kept(), 0u);
    EXPECT_EQ(mLog.bytes(), 0u);

    // The log goes on from where it was.
    relay(9, {&c});
    EXPECT_FALSE(c.range->produce(mConnection, 1 << 20));
    EXPECT_EQ(mConnection.sent, (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 7, 9}));
    c.range.reset();
    EXPECT_EQ(mLog.kept(), 0u);
}

// The log keeps at most kMaxKept bytes: a relay past it is refused with nothing changed, and taken
// again once the entries before it are gone.
TEST_F(RelayTest, TheLogRefusesARelayPastWhatItMayKeep)
{
    const CPacketWriter packet = relayPacket(1, CNativeFrameWriter::kMaxPacket);
    const std::size_t fit = CRelayLog::kMaxKept / CNativeFrameWriter::kMaxPacket;
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < fit; ++i)
        ASSERT_TRUE(mLog.add(packet, index));  // each held by its caller
    EXPECT_FALSE(mLog.add(packet, index));
    EXPECT_EQ(index, fit - 1);
    EXPECT_EQ(mLog.kept(), fit);
    EXPECT_EQ(mLog.bytes(), fit * CNativeFrameWriter::kMaxPacket);
    mLog.release(0);
    ASSERT_TRUE(mLog.add(packet, index));
    EXPECT_EQ(index, fit);
    for (std::uint64_t i = 1; i <= fit; ++i)
        mLog.release(i);
    EXPECT_EQ(mLog.kept(), 0u);
}

}  // namespace
