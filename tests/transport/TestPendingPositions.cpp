// The position relays that wait for one slow reader, on their own: a fake connection records
// what the source sends.

#include "transport/CPendingPositions.h"

#include "core/CPacketWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using tPut = CPendingPositions::tPut;
constexpr std::size_t kRelay = CSession::kPositionRelaySize;

// A relay as the session writes it; x tells the positions of one sender apart.
CPendingPositions::tRelay relay(std::uint32_t sender, float x)
{
    CPacketWriter p = CPacketWriter::initBroadcastPacket(tPacketType::AvPosD, nullptr);
    p.writeU32(sender);
    const float vectors[6] = {x, 0, 0, 0, 0, 1};
    p.writeFloats(vectors, 6);
    p.writeU32(0);
    CPendingPositions::tRelay bytes{};
    EXPECT_EQ(static_cast<std::size_t>(p.getSize()), bytes.size());
    std::memcpy(bytes.data(), p.getData(), bytes.size());
    return bytes;
}

// Records each relay sent as "sender:x".
class RecordingConnection final : public INetworkConnection
{
public:
    void sendPacket(const CPacketWriter& packet, std::int32_t*, bool) override
    {
        std::uint32_t sender = 0;
        const std::uint8_t* data = packet.getData();
        EXPECT_TRUE(CSession::isPositionRelay(data, static_cast<std::size_t>(packet.getSize()), sender));
        float x = 0;
        std::memcpy(&x, data + 5, sizeof x);
        sent.push_back(std::to_string(sender) + ":" + std::to_string(static_cast<int>(x)));
    }
    void close() override {}
    void sendLine(const std::string&) override {}

    std::vector<std::string> sent;
};

TEST(PendingPositions, ANewerRelayTakesItsSendersPlaceWhileItWaitsAndOnlyThen)
{
    std::size_t held = 0;
    RecordingConnection connection;
    std::vector<std::string> expected;
    {
        CPendingPositions source(held);
        for (std::uint32_t sender = 1; sender <= 100; ++sender)
            ASSERT_EQ(source.put(sender, relay(sender, 1).data()), tPut::Added);
        for (std::uint32_t sender = 1; sender <= 100; sender += 2)
            ASSERT_EQ(source.put(sender, relay(sender, 2).data()), tPut::Replaced);
        EXPECT_EQ(held, 100 * kRelay) << "one relay per sender";

        // Most go (the storage of those sent is given back), then more come: a sender whose relay
        // was sent waits again, behind the others.
        EXPECT_TRUE(source.produce(connection, 70 * kRelay));
        EXPECT_EQ(connection.sent.size(), 70u);
        EXPECT_EQ(source.put(80, relay(80, 3).data()), tPut::Replaced);
        EXPECT_EQ(source.put(100, relay(100, 3).data()), tPut::Replaced);
        EXPECT_EQ(source.put(5, relay(5, 3).data()), tPut::Added);
        EXPECT_EQ(source.put(101, relay(101, 3).data()), tPut::Added);
        EXPECT_EQ(held, 32 * kRelay);
        EXPECT_FALSE(source.produce(connection, 1 << 20));
        EXPECT_EQ(held, 0u);

        for (int sender = 1; sender <= 100; ++sender)
            expected.push_back(std::to_string(sender) + ":" +
                               (sender == 80 || sender == 100 ? "3" : sender % 2 ? "2" : "1"));
        expected.push_back("5:3");
        expected.push_back("101:3");
    }
    EXPECT_EQ(connection.sent, expected);

    // What a source still holds is given back with it.
    {
        CPendingPositions source(held);
        source.put(1, relay(1, 1).data());
        source.put(2, relay(2, 1).data());
        EXPECT_EQ(held, 2 * kRelay);
    }
    EXPECT_EQ(held, 0u);
}

TEST(PendingPositions, PastTheBoundOnlyReplacementsAreTaken)
{
    // Another source of the connection holds all but one relay's worth.
    std::size_t held = CPendingPositions::kMaxHeld - kRelay;
    CPendingPositions source(held);
    EXPECT_EQ(source.put(1, relay(1, 1).data()), tPut::Added);
    EXPECT_EQ(source.put(2, relay(2, 1).data()), tPut::Full);
    EXPECT_EQ(source.put(1, relay(1, 2).data()), tPut::Replaced);
    EXPECT_EQ(held, CPendingPositions::kMaxHeld);

    RecordingConnection connection;
    EXPECT_FALSE(source.produce(connection, kRelay));
    EXPECT_EQ(connection.sent, std::vector<std::string>{"1:2"});
    EXPECT_EQ(held, CPendingPositions::kMaxHeld - kRelay);
}

}  // namespace
