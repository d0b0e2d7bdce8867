// The batched send path: frames built once per packet for many recipients, collected per
// connection and sent at the end of the reactor's pass, byte for byte what one frame per send
// gave; and the relays that wait for readers that are behind, in ranges over the thread's relay
// log, in their place among everything else sent to them.

#include "transport/CNetworkReactor.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CPacketCipher.h"
#include "transport/CSharedFrameWriter.h"
#include "transport/CTransportLayer.h"

#include "core/CLogger.h"
#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "session/CClientInfo.h"
#include "session/CSession.h"
#include "session/IPacketFanOut.h"
#include "session/IServerApplication.h"
#include "tests/client/CTestClient.h"
#include "tests/client/CTestHttp.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes plainFrame(CNativeFrameWriter& writer, const Bytes& packet, std::uint16_t trailer)
{
    std::size_t length = 0;
    const std::uint8_t* frame = writer.build(packet.data(), packet.size(), trailer, length);
    return Bytes(frame, frame + length);
}

// The packet's bytes in a writer: the first byte is the header (type and bit 7), the rest the body.
CPacketWriter writerOf(const Bytes& packet)
{
    CPacketWriter writer(static_cast<tPacketType>(packet[0] & 0x7F), nullptr, (packet[0] & 0x80) != 0);
    writer.writeBytes(packet.data() + 1, static_cast<std::int32_t>(packet.size() - 1));
    return writer;
}

Bytes sharedFrame(CSharedFrameWriter& writer, const CPacketWriter& packet, std::uint16_t trailer)
{
    std::size_t length = 0;
    writer.prepare(packet);
    const std::uint8_t* frame = writer.frame(trailer, length);
    return Bytes(frame, frame + length);
}

// A packet whose ciphertext ends in a run of zero bytes of this length: deciphering chosen
// ciphertext gives the plaintext that enciphers to it.
Bytes packetWithZeroTail(std::size_t n, std::size_t zeros, std::mt19937& random)
{
    Bytes cipher(n);
    for (std::size_t i = 0; i < n; ++i)
        cipher[i] = i + zeros >= n ? 0 : static_cast<std::uint8_t>(1 + random() % 255);
    Bytes plain(n);
    CPacketCipher().decrypt(cipher.data(), plain.data(), n);
    return plain;
}

// Packets whose frames differ in every way the shared writer treats apart.
std::vector<Bytes> framePackets()
{
    std::mt19937 random(7);
    std::vector<Bytes> packets;
    // Every length around the cipher's blocks (a trailer that starts a block, ends one, or
    // straddles two), lengths up to the largest, and ciphertext ending in zero runs of every
    // kind the escaping treats apart (none, short, one full run of 31, longer).
    for (std::size_t n = 1; n <= 70; ++n)
    {
        Bytes p(n);
        for (auto& b : p)
            b = static_cast<std::uint8_t>(random());
        packets.push_back(p);
    }
    for (std::size_t n : {1000u, 4095u, 10237u, static_cast<unsigned>(CNativeFrameWriter::kMaxPacket)})
        packets.push_back(Bytes(n, 0x5A));
    for (std::size_t n : {15u, 16u, 17u, 40u, 47u, 100u})
        for (std::size_t zeros : {1u, 2u, 30u, 31u, 32u, 62u, 63u})
            if (zeros <= n)
                packets.push_back(packetWithZeroTail(n, zeros, random));
    packets.push_back(packetWithZeroTail(20, 20, random));  // ciphertext all zero
    return packets;
}

const std::uint16_t kTrailers[] = {0x0000, 0x0001, 0x0100, 0x7DFF, 0x4000, 0x00FF, 0xFF00, 0xFFFF};

TEST(SharedFrameWriter, BuildsTheSameFramesAsOneFramePerSend)
{
    const std::vector<Bytes> packets = framePackets();
    CNativeFrameWriter plain;
    CSharedFrameWriter shared;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        // One packet to several recipients in a row, as a relay goes out.
        const CPacketWriter packet = writerOf(packets[i]);
        for (std::uint16_t trailer : kTrailers)
            ASSERT_EQ(sharedFrame(shared, packet, trailer), plainFrame(plain, packets[i], trailer))
                << "packet " << i << " of " << packets[i].size() << " bytes, trailer " << trailer;
    }
    // A changed packet of the same length is never taken for the one before.
    CPacketWriter p = writerOf(Bytes(33, 1));
    const Bytes before = sharedFrame(shared, p, 5);
    p.writeU8(2);
    EXPECT_EQ(sharedFrame(shared, p, 5), plainFrame(plain, Bytes(p.getData(), p.getData() + p.getSize()), 5));
    EXPECT_NE(sharedFrame(shared, p, 5), before);

    const CPacketWriter tooLong = writerOf(Bytes(CNativeFrameWriter::kMaxPacket + 1, 1));
    EXPECT_THROW(shared.prepare(tooLong), CFrameTooLong);
    EXPECT_EQ(sharedFrame(shared, p, 9), plainFrame(plain, Bytes(p.getData(), p.getData() + p.getSize()), 9));
}

// A packet's state kept while others are prepared, and written from or taken up again later (a
// relay that waits for readers that are behind, relays sent together): its frames are still those
// of a frame of its own, and taking up the state of the packet prepared already changes nothing.
TEST(SharedFrameWriter, AKeptPacketGivesTheSameFramesWhenTakenUpLater)
{
    const std::vector<Bytes> packets = framePackets();
    std::vector<std::unique_ptr<CPacketWriter>> writers;
    std::vector<CSharedFrameWriter::CKept> kept(packets.size());
    CSharedFrameWriter shared;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        writers.push_back(std::make_unique<CPacketWriter>(writerOf(packets[i])));
        shared.prepare(*writers.back());
        shared.keep(kept[i]);
    }
    CNativeFrameWriter plain;
    for (std::size_t i = packets.size(); i-- > 0;)
    {
        // Written straight from the kept state, whatever packet the writer has prepared.
        for (std::uint16_t trailer : kTrailers)
        {
            Bytes room(CSharedFrameWriter::maxFrameLength(kept[i]));
            room.resize(shared.writeFrame(kept[i], room.data(), trailer));
            ASSERT_EQ(room, plainFrame(plain, packets[i], trailer))
                << "kept packet " << i << " of " << packets[i].size() << " bytes, trailer " << trailer;
        }
        shared.takeUp(kept[i], writers[i]->getSerial());
        for (std::uint16_t trailer : kTrailers)
        {
            std::size_t length = 0;
            const std::uint8_t* frame = shared.frame(trailer, length);
            ASSERT_EQ(Bytes(frame, frame + length), plainFrame(plain, packets[i], trailer))
                << "packet " << i << " of " << packets[i].size() << " bytes, trailer " << trailer;
        }
        // Recognised by its serial: prepare finds it in place.
        shared.takeUp(kept[0], writers[i]->getSerial());
        EXPECT_EQ(sharedFrame(shared, *writers[i], 3), plainFrame(plain, packets[i], 3));
    }
    CSharedFrameWriter fresh;
    EXPECT_THROW(fresh.keep(kept[0]), std::logic_error);
    EXPECT_THROW(fresh.takeUp(CSharedFrameWriter::CKept(), 1), std::logic_error);
}

// Logs to its own logger (one per name), into the channel given or nowhere.
class QuietApplication final : public IServerApplication
{
public:
    explicit QuietApplication(const std::string& name = "BatchedSendTest", Poco::Channel* channel = nullptr)
        : mLogger(Poco::Logger::get(name))
    {
        // A given channel is shared with its owner: the logger takes a reference of its own (a
        // bare pointer would be released twice once the named logger goes at exit).
        mLogger.framework().setChannel(channel ? Poco::Channel::Ptr(channel, true) : Poco::Channel::Ptr(new Poco::NullChannel));
        mSession.setApplication(this);
    }
    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return &mSession; }

private:
    CLogger mLogger;
    CSession mSession;
};

class LineChannel final : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { mLines.push_back(message.getText()); }
    std::size_t linesWith(const std::string& text) const
    {
        return static_cast<std::size_t>(std::count_if(mLines.begin(), mLines.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    std::vector<std::string> mLines;
};

// Whatever has reached the client so far.
Bytes drain(Poco::Net::StreamSocket& client)
{
    Bytes bytes;
    client.setReceiveTimeout(Poco::Timespan(0, 50000));
    std::uint8_t buffer[4096];
    try
    {
        for (int n; (n = client.receiveBytes(buffer, sizeof buffer)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    catch (const Poco::TimeoutException&)
    {
    }
    return bytes;
}

// What sendPacket puts on the wire: a connection driven by hand, its reactor never running, so
// the test ends the passes itself.
TEST(BatchedSend, FramesOfAPassLeaveTogetherAsOneFramePerSendWouldHaveSentThem)
{
    QuietApplication app;
    CNetworkReactor reactor;
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket client(server.address());
    Poco::Net::StreamSocket accepted = server.acceptConnection();
    auto* connection = new CTransportLayer(accepted, reactor, app);  // owns itself

    // The client's Hello makes it a native connection; its reply is read and dropped.
    const Bytes hello = CTestFraming::clientFrame(CTestClient::helloPacket(3), true, 0);
    client.sendBytes(hello.data(), static_cast<int>(hello.size()));
    for (int i = 0; i < 300 && connection->getConnectionType() != CTransportLayer::Native; ++i)
    {
        std::this_thread::sleep_for(5ms);
        connection->onReadable();
    }
    ASSERT_EQ(connection->getConnectionType(), CTransportLayer::Native);
    reactor.runPassEnd();
    client.setReceiveTimeout(Poco::Timespan(2, 0));
    std::uint8_t sink[256];
    ASSERT_GT(client.receiveBytes(sink, sizeof sink), 0);  // the reply, one small frame

    // A relay to many recipients sends one writer again and again; others differ.
    std::vector<std::unique_ptr<CPacketWriter>> writers;
    std::vector<const CPacketWriter*> packets;
    for (int i = 0; i < 40; ++i)
    {
        writers.push_back(std::make_unique<CPacketWriter>(CPacketWriter::initClientPacket(tPacketType::ChatMsgD, nullptr)));
        writers.back()->writeString(std::string(static_cast<std::size_t>(i % 7 == 0 ? i * 50 : i), 'x'));
        for (int copies = 0; copies < 1 + i % 4; ++copies)
            packets.push_back(writers.back().get());
    }
    const unsigned seed = 20240501;
    CSharedRandom::seed(seed);
    for (const CPacketWriter* p : packets)
        connection->sendPacket(*p, nullptr, true);
    reactor.runPassEnd();

    // The C library's rand() sequence from the same seed, through one plain frame build per packet.
    std::srand(seed);
    CNativeFrameWriter plain;
    Bytes expected;
    std::vector<std::uint16_t> trailers;
    for (const CPacketWriter* p : packets)
    {
        const auto trailer = static_cast<std::uint16_t>(std::rand() & 0x7DFF);
        trailers.push_back(trailer);
        const Bytes frame = plainFrame(plain, Bytes(p->getData(), p->getData() + p->getSize()), trailer);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    Bytes received(expected.size());
    std::size_t got = 0;
    while (got < received.size())
    {
        const int n = client.receiveBytes(received.data() + got, static_cast<int>(received.size() - got));
        ASSERT_GT(n, 0) << "after " << got << " of " << received.size() << " bytes";
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(received, expected);

    // The trailers themselves, as a client deciphers them: rand()'s value within 0..32767, bit 9
    // clear, and the whole range in use.
    std::size_t start = 0;
    std::uint16_t seen = 0;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        std::size_t end = start;
        while (!(received[end] == 0 && received[end + 1] == 0))
            end += received[end] == 0 ? 2 : 1;
        const Bytes content = CTestFraming::decipher(
            CTestFraming::unescape(Bytes(received.begin() + static_cast<std::ptrdiff_t>(start),
                                         received.begin() + static_cast<std::ptrdiff_t>(end))));
        const auto trailer = static_cast<std::uint16_t>(content[content.size() - 2] | content[content.size() - 1] << 8);
        EXPECT_EQ(trailer, trailers[i]);
        EXPECT_EQ(trailer & 0x8200, 0) << "frame " << i;
        seen |= trailer;
        start = end + 2;
    }
    EXPECT_EQ(seen, 0x7DFF);
    connection->close();
}

// Recipients of every kind a relay meets, each driven by hand: native clients, an HTTP client,
// and one that has not spoken yet, so no frame can be sent to it.
class RelayWorld
{
public:
    enum tKind
    {
        Native,
        Http,
        Silent,
    };

    RelayWorld(const std::string& name, const std::vector<tKind>& kinds)
        : mChannel(new LineChannel), mApp(name, mChannel.get()), mServer(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        for (tKind kind : kinds)
        {
            mClients.push_back(std::make_unique<Poco::Net::StreamSocket>(mServer.address()));
            Poco::Net::StreamSocket accepted = mServer.acceptConnection();
            auto* connection = new CTransportLayer(accepted, mReactor, mApp);  // owns itself
            mConnections.push_back(connection);
            if (kind == Silent)
            {
                mHello.emplace_back();
                continue;
            }
            const Bytes hello = kind == Native ? CTestFraming::clientFrame(CTestClient::helloPacket(3), true, 0)
                                               : CTestHttp::postRequest(CTestClient::helloPacket(3));
            mClients.back()->sendBytes(hello.data(), static_cast<int>(hello.size()));
            for (int i = 0; i < 300 && connection->getConnectionType() == CTransportLayer::NotYetDetected; ++i)
            {
                std::this_thread::sleep_for(5ms);
                connection->onReadable();
            }
            EXPECT_EQ(connection->getConnectionType(), kind == Native ? CTransportLayer::Native : CTransportLayer::Http);
            mReactor.runPassEnd();
            mHello.push_back(drain(*mClients.back()));
            EXPECT_FALSE(mHello.back().empty()) << "the Hello reply";
        }
        mAtStart = counted();
    }
    ~RelayWorld()
    {
        for (INetworkConnection* connection : mConnections)
            if (connection)
                connection->close();
    }

    // Sends each packet to every recipient in turn, through the fan-out or one sendPacket each,
    // ends the pass, and returns what each client received.
    std::vector<Bytes> relay(const std::vector<const CPacketWriter*>& packets, bool fanOut)
    {
        for (const CPacketWriter* packet : packets)
        {
            if (fanOut)
                CTransportLayer::fanOut().sendToEach(*packet, mConnections);
            else
                        for (INetworkConnection* connection : mConnections)
                    connection->sendPacket(*packet, nullptr, true);
        }
        mReactor.runPassEnd();
        std::vector<Bytes> received;
        for (auto& client : mClients)
            received.push_back(drain(*client));
        return received;
    }

    // Runs the sends, ends the pass, and returns what each client received.
    std::vector<Bytes> after(const std::function<void()>& sends)
    {
        sends();
        mReactor.runPassEnd();
        std::vector<Bytes> received;
        for (auto& client : mClients)
            received.push_back(drain(*client));
        return received;
    }

    // The traffic counters of the session since the world was made: packets and bytes sent, by
    // connection type. The Hello replies are left out: their trailers were drawn before a test
    // could seed the draws, and a trailer may change a frame's escaped length.
    std::vector<std::uint64_t> sent()
    {
        std::vector<std::uint64_t> figures = counted();
        for (std::size_t i = 0; i < figures.size(); ++i)
            figures[i] -= mAtStart[i];
        return figures;
    }

    CTransportLayer& connection(std::size_t i) { return *static_cast<CTransportLayer*>(mConnections[i]); }
    // The connections still open.
    std::vector<INetworkConnection*> open() const
    {
        std::vector<INetworkConnection*> connections;
        for (INetworkConnection* connection : mConnections)
            if (connection)
                connections.push_back(connection);
        return connections;
    }
    void close(std::size_t i)
    {
        mConnections[i]->close();
        mConnections[i] = nullptr;
    }
    // Passes with client i reading, until nothing more comes: what it received.
    Bytes readAll(std::size_t i)
    {
        Bytes got;
        for (int idle = 0; idle < 3;)
        {
            connection(i).onWritable();
            mReactor.runPassEnd();
            const Bytes more = drain(*mClients[i]);
            idle = more.empty() ? idle + 1 : 0;
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    CNetworkReactor& reactor() { return mReactor; }
    CSession& session() { return *mApp.getSession(); }
    Poco::Net::StreamSocket& client(std::size_t i) { return *mClients[i]; }
    // What client i received with its Hello reply (an HTTP client's reply head comes with it).
    const Bytes& hello(std::size_t i) const { return mHello[i]; }

    Poco::AutoPtr<LineChannel> mChannel;

private:
    std::vector<std::uint64_t> counted()
    {
        std::vector<std::uint64_t> figures;
        const CServerMetrics& metrics = mApp.getSession()->metrics();
        for (std::size_t kind = 0; kind < 4; ++kind)
        {
            figures.push_back(metrics.mPacketsSent[kind].get());
            figures.push_back(metrics.mBytesSent[kind].get());
        }
        return figures;
    }

    QuietApplication mApp;
    CNetworkReactor mReactor;
    Poco::Net::ServerSocket mServer;
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> mClients;
    std::vector<INetworkConnection*> mConnections;
    std::vector<Bytes> mHello;  // of each client that spoke
    std::vector<std::uint64_t> mAtStart;  // counted() once the Hello replies were sent
};

// The fan-out sends every recipient exactly what its own sendPacket would: the same frames from
// the same draws of the trailers, the same traffic counts, and the same failures, after which
// the walk goes on with the next recipient.
// The recipients of the fan-out's tests: two native clients, an HTTP one and a silent one.
const std::vector<RelayWorld::tKind> kEveryKind{RelayWorld::Native, RelayWorld::Silent, RelayWorld::Http,
                                                RelayWorld::Native};

// Chat packets of these lengths of text.
std::vector<std::unique_ptr<CPacketWriter>> chatPackets(const std::vector<std::size_t>& lengths, char fill)
{
    std::vector<std::unique_ptr<CPacketWriter>> writers;
    for (std::size_t length : lengths)
    {
        writers.push_back(std::make_unique<CPacketWriter>(CPacketWriter::initClientPacket(tPacketType::ChatMsgD, nullptr)));
        writers.back()->writeString(std::string(length, fill));
    }
    return writers;
}

TEST(FanOut, SendsEachRecipientWhatItsOwnSendPacketWould)
{
    RelayWorld each("FanOutTest.each", kEveryKind);
    RelayWorld fanned("FanOutTest.fanned", kEveryKind);
    const std::vector<std::unique_ptr<CPacketWriter>> writers = chatPackets({0, 13, 200, 3000}, 'r');
    const std::vector<const CPacketWriter*> packets{writers[0].get(), writers[1].get(), writers[1].get(),
                                                    writers[2].get(), writers[3].get()};
    CSharedRandom::seed(99);
    const std::vector<Bytes> expected = each.relay(packets, false);
    CSharedRandom::seed(99);
    EXPECT_EQ(fanned.relay(packets, true), expected);
    EXPECT_EQ(fanned.sent(), each.sent());
    EXPECT_FALSE(expected[0].empty());
    EXPECT_TRUE(expected[1].empty());
    EXPECT_FALSE(expected[2].empty());
    EXPECT_FALSE(expected[3].empty());

    // A packet too long for any frame: a critical line and a failed send for every recipient
    // that was still open, none for the one that failed before.
    CPacketWriter tooLong = CPacketWriter::initClientPacket(tPacketType::ChatMsgD, nullptr);
    tooLong.writeString(std::string(CNativeFrameWriter::kMaxPacket, 'x'));
    each.relay({&tooLong}, false);
    fanned.relay({&tooLong}, true);
    EXPECT_EQ(fanned.sent(), each.sent());
    for (RelayWorld* world : {&each, &fanned})
    {
        EXPECT_EQ(world->mChannel->linesWith("Cannot send packet to client before we have recieved a packet from client."), 1u);
        EXPECT_EQ(world->mChannel->linesWith("Cannot send packet of"), 3u);
    }
}

// Relays sent together, each to all but one: every recipient gets what its own sendPacket of
// each of them in turn would give it, a packet too long for any frame included.
TEST(FanOut, RelaysSentTogetherGiveEachRecipientWhatItsOwnSendsWould)
{
    RelayWorld each("FanOutTest.eachInTurn", kEveryKind);
    RelayWorld together("FanOutTest.together", kEveryKind);
    const std::vector<std::unique_ptr<CPacketWriter>> writers =
        chatPackets({0, 13, 200, 3000, CNativeFrameWriter::kMaxPacket}, 't');
    // Sends the relays (packet, the connection it leaves out or -1) in both worlds.
    const auto compare = [&](const std::vector<std::pair<std::size_t, int>>& relays) {
        CSharedRandom::seed(7);
        const std::vector<Bytes> expected = each.after([&] {
            for (std::size_t i = 0; i < kEveryKind.size(); ++i)
                for (const auto& relay : relays)
                    if (relay.second != static_cast<int>(i))
                        each.connection(i).sendPacket(*writers[relay.first], nullptr, true);
        });
        CSharedRandom::seed(7);
        const std::vector<INetworkConnection*> connections = together.open();
        std::vector<IPacketFanOut::CRelay> batch;
        for (const auto& relay : relays)
            batch.push_back({writers[relay.first].get(),
                             relay.second < 0 ? nullptr : connections[static_cast<std::size_t>(relay.second)]});
        EXPECT_EQ(together.after([&] { CTransportLayer::fanOut().sendEachToAllBut(batch, connections); }), expected);
        EXPECT_EQ(together.sent(), each.sent());
        return expected;
    };
    const std::vector<Bytes> got = compare({{0, 0}, {1, -1}, {2, 3}, {3, 2}, {1, 3}});
    EXPECT_FALSE(got[0].empty());
    EXPECT_TRUE(got[1].empty());
    EXPECT_FALSE(got[2].empty());
    EXPECT_FALSE(got[3].empty());
    // The silent one failed already; the one left out is not refused.
    compare({{4, 3}});
    for (RelayWorld* world : {&each, &together})
        EXPECT_EQ(world->mChannel->linesWith("Cannot send packet of"), 2u);
}

// Stands for a reader that is behind: a source under way that gives nothing until it is opened,
// and then ends.
class Gate final : public IPacketSource
{
public:
    explicit Gate(const bool& open) : mOpen(open) {}
    bool produce(INetworkConnection&, std::size_t) override { return !mOpen; }

private:
    const bool& mOpen;
};

CPacketWriter numbered(std::uint32_t number, std::size_t size)
{
    CPacketWriter p = CPacketWriter::initBroadcastPacket(tPacketType::NoOp, nullptr);
    p.writeU32(number);
    p.writeBytes(Bytes(size - 5, static_cast<std::uint8_t>(number)).data(), static_cast<std::int32_t>(size - 5));
    return p;
}

Bytes bytesOf(const CPacketWriter& p) { return Bytes(p.getData(), p.getData() + p.getSize()); }

// What a client received after its Hello reply, in order: the packet of each frame, and each line
// (text and CR; the lines of these tests begin with '#'). An HTTP client's frames come out of its
// reply's chunks. wire receives the bytes that count as sent: all but the lines.
std::vector<Bytes> itemsOf(const Bytes& hello, const Bytes& received, bool http, std::size_t& wire)
{
    Bytes stream = received;
    if (http)
    {
        stream.clear();
        CTestHttpReply reply;
        Bytes helloFrame;
        reply.feed(hello.data(), hello.size(), helloFrame);
        reply.feed(received.data(), received.size(), stream);
    }
    wire = received.size();
    std::vector<Bytes> items;
    const auto from = [&stream](std::size_t at) { return stream.begin() + static_cast<std::ptrdiff_t>(at); };
    for (std::size_t at = 0; at < stream.size();)
    {
        std::size_t end = at;
        if (stream[at] == '#')
        {
            end = static_cast<std::size_t>(std::find(from(at), stream.end(), '\r') - stream.begin());
            items.emplace_back(from(at), from(std::min(end + 1, stream.size())));
            wire -= items.back().size();
            at = end + 1;
            continue;
        }
        while (end + 1 < stream.size() && !(stream[end] == 0 && stream[end + 1] == 0))
            end += stream[end] == 0 ? 2 : 1;
        items.push_back(CTestFraming::serverPacket(Bytes(from(at), from(end))));
        at = end + 2;
    }
    return items;
}

// Relays through the fan-out to readers that are behind wait in ranges over the thread's relay
// log, among packets, lines and positions sent to them alone or to all: each reader gets exactly
// what was sent to it, in the order sent, as the reader of its kind that keeps up does, with the
// positions of one sender that wait together coalesced. Every frame is counted once, when it is
// sent: the counters end equal to the bytes on the wire.
TEST(RelayRanges, RelaysToAReaderThatIsBehindComeInTheirPlaceAsToOneThatKeepsUp)
{
    // Of each kind, the first keeps up and the second is behind until its gate opens.
    const std::vector<RelayWorld::tKind> kinds{RelayWorld::Native, RelayWorld::Native, RelayWorld::Http,
                                               RelayWorld::Http};
    RelayWorld world("RelayRangesTest.order", kinds);
    const std::vector<std::size_t> behind{1, 3};
    bool open = false;
    for (std::size_t i : behind)
        world.connection(i).sendFrom(std::make_unique<Gate>(open));

    std::vector<std::vector<Bytes>> expected(kinds.size());
    std::uint32_t number = 0;
    const auto relay = [&](std::size_t size) {
        const CPacketWriter p = numbered(number++, size);
        CTransportLayer::fanOut().sendToEach(p, world.open());
        for (auto& e : expected)
            e.push_back(bytesOf(p));
    };
    const auto direct = [&] {
        const CPacketWriter p = numbered(number++, 50);
        for (std::size_t i = 0; i < kinds.size(); ++i)
        {
            world.connection(i).sendPacket(p, nullptr, false);
            expected[i].push_back(bytesOf(p));
        }
    };
    const auto line = [&](const std::string& text) {
        for (std::size_t i : {0, 1})
        {
            world.connection(i).sendLine(text);
            expected[i].push_back(CTestHttp::bytes(text + "\r"));
        }
    };
    // A reader that is behind gets the newest of a sender's positions that wait together.
    const auto position = [&](std::uint32_t sender, float x, bool replaces) {
        CPacketWriter p = CPacketWriter::initBroadcastPacket(tPacketType::AvPosD, nullptr);
        p.writeU32(sender);
        const float vectors[6] = {x, 0, 0, 0, 0, 1};
        p.writeFloats(vectors, 6);
        p.writeU32(0);
        CTransportLayer::fanOut().sendToEach(p, world.open());
        for (std::size_t i = 0; i < kinds.size(); ++i)
        {
            if (replaces && std::count(behind.begin(), behind.end(), i))
                expected[i].back() = bytesOf(p);
            else
                expected[i].push_back(bytesOf(p));
        }
    };

    // The gates are shut: each step goes out to those that keep up at its pass end.
    const std::vector<std::function<void()>> steps = {
        [&] { relay(3000); },
        [&] { relay(3000); },
        direct,
        [&] { relay(3000); },
        [&] { line("#one"); },
        [&] { relay(3000); },
        [&] { position(1, 1, false); },
        [&] { relay(3000); },
        [&] { position(2, 1, false); },
        [&] { position(2, 2, true); },
        [&] {
            for (int i = 0; i < 7; ++i)
                relay(3000);
        },
    };
    for (const auto& step : steps)
    {
        step();
        world.reactor().runPassEnd();
    }
    EXPECT_EQ(world.reactor().relayLog().kept(), 12u) << "each relay once for both readers that are behind";
    EXPECT_EQ(world.session().metrics().mPositionsCoalesced.get(), 2u);

    // The gates open: the readers that are behind take what their sockets take now, the rest
    // still waits. Small steps that need no pass end follow.
    open = true;
    for (std::size_t i : behind)
        world.connection(i).onWritable();
    for (int i = 0; i < 3; ++i)
    {
        relay(1000);
        direct();
        relay(1000);
    }
    line("#two");
    position(1, 2, false);
    relay(100);
    EXPECT_GE(world.reactor().relayLog().kept(), 7u) << "the relays since the gates opened wait in ranges too";

    std::vector<std::uint64_t> counted(8, 0);
    for (std::size_t i = 0; i < kinds.size(); ++i)
    {
        const bool http = kinds[i] == RelayWorld::Http;
        std::size_t wire = 0;
        const std::vector<Bytes> items = itemsOf(world.hello(i), world.readAll(i), http, wire);
        EXPECT_EQ(items, expected[i]) << "reader " << i;
        const std::size_t kind = http ? CTransportLayer::Http : CTransportLayer::Native;
        const auto isFrame = [](const Bytes& item) { return item.empty() || item[0] != '#'; };
        counted[2 * kind] += static_cast<std::uint64_t>(std::count_if(items.begin(), items.end(), isFrame));
        counted[2 * kind + 1] += wire;
    }
    EXPECT_EQ(world.sent(), counted);
    EXPECT_EQ(world.reactor().relayLog().kept(), 0u);
}

// Only relays through the fan-out wait in ranges: a packet sent to one client (a Quit before its
// connection closes) waits in the output itself, and reaches the client when the connection
// closes, while the relays of the ranges before it, which a close ends where they are, do not.
TEST(RelayRanges, APacketToOneClientNeverWaitsInARangeAndSoOutlivesAClose)
{
    RelayWorld world("RelayRangesTest.close", {RelayWorld::Native});
    const bool open = false;
    world.connection(0).sendFrom(std::make_unique<Gate>(open));
    const CPacketWriter relayed = numbered(1, 500);
    CTransportLayer::fanOut().sendToEach(relayed, world.open());
    const CPacketWriter quit = numbered(2, 20);
    world.connection(0).sendPacket(quit, nullptr, false);
    CTransportLayer::fanOut().sendToEach(relayed, world.open());
    EXPECT_EQ(world.reactor().relayLog().kept(), 2u) << "both relays wait";
    world.close(0);
    EXPECT_EQ(world.reactor().relayLog().kept(), 0u);
    std::size_t wire = 0;
    EXPECT_EQ(itemsOf({}, drain(world.client(0)), false, wire), std::vector<Bytes>{bytesOf(quit)});
}

// Once a reader's ranges owe what they may, later relays go at once behind them, where the bound
// for a reader that falls behind counts them: a reader that reads again still gets every relay
// in order, and one that never reads is cut off as before.
TEST(RelayRanges, RelaysPastWhatTheRangesMayOweGoAtOnceAndTheBoundStillCutsOffAReaderThatNeverReads)
{
    // One keeps up, one reads again later, one never reads.
    RelayWorld world("RelayRangesTest.bound", {RelayWorld::Native, RelayWorld::Native, RelayWorld::Native});
    bool open = false;
    const bool never = false;
    world.connection(1).sendFrom(std::make_unique<Gate>(open));
    world.connection(2).sendFrom(std::make_unique<Gate>(never));
    const std::size_t size = 8000;
    const std::size_t inRanges = CRelayRange::COwner::kMaxOwed / size;
    std::vector<Bytes> sent;
    std::vector<Bytes> received(2);
    const auto relay = [&] {
        const CPacketWriter p = numbered(static_cast<std::uint32_t>(sent.size()), size);
        CTransportLayer::fanOut().sendToEach(p, world.open());
        sent.push_back(bytesOf(p));
        world.reactor().runPassEnd();
        for (std::size_t i : {0, 1})
            if (sent.size() % 16 == 0 && (i == 0 || open))
            {
                const Bytes more = drain(world.client(i));
                received[i].insert(received[i].end(), more.begin(), more.end());
            }
    };
    for (std::size_t i = 0; i < inRanges + 60; ++i)
        relay();
    EXPECT_EQ(world.reactor().relayLog().kept(), inRanges);
    EXPECT_LE(world.reactor().relayLog().bytes(), CRelayRange::COwner::kMaxOwed);
    EXPECT_GE(world.connection(2).waiting(), 60 * size) << "the rest counts against the bound";
    EXPECT_EQ(world.mChannel->linesWith("Client does not read"), 0u);

    open = true;
    const Bytes caughtUp = world.readAll(1);
    received[1].insert(received[1].end(), caughtUp.begin(), caughtUp.end());
    std::size_t wire = 0;
    EXPECT_EQ(itemsOf({}, received[1], false, wire), sent);
    EXPECT_EQ(world.reactor().relayLog().kept(), inRanges) << "what the reader that never reads owes";

    while (world.mChannel->linesWith("Client does not read") == 0 && sent.size() < 1000)
        relay();
    EXPECT_EQ(world.mChannel->linesWith("]: Client does not read: "), 1u);
    EXPECT_TRUE(world.session().findClient(world.connection(2).getClientId())->mPendingDisconnect);
    world.close(2);
    EXPECT_EQ(world.reactor().relayLog().kept(), 0u);
    for (std::size_t i : {0, 1})
    {
        const Bytes rest = world.readAll(i);
        received[i].insert(received[i].end(), rest.begin(), rest.end());
        EXPECT_EQ(itemsOf({}, received[i], false, wire), sent) << "reader " << i;
    }
}

}  // namespace
