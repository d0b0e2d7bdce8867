// CTransportLayer over real loopback connections: a reactor on its own thread, the real session
// behind it, and the independent test client in front of it.

#include "transport/CTransportLayer.h"

#include "core/CLogger.h"
#include "core/CPacketWriter.h"
#include "session/CAuthenticator.h"
#include "session/CClientIdPool.h"
#include "session/CClientInfo.h"
#include "session/CSession.h"
#include "session/IServerApplication.h"
#include "tests/client/CTestClient.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CNetworkReactor.h"
#include "transport/CPendingPositions.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Thread.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

TEST(TransportDiagnostics, DumpsBytesAndNamesConnectionTypes)
{
    const std::uint8_t bytes[] = {'a', '<', 0x0A, 0xFF, '>', 0x7F, ' '};
    EXPECT_EQ(CTransportLayer::dumpBytes(bytes, 4), "<<<a<(><0a><ff>>>>");
    EXPECT_EQ(CTransportLayer::dumpBytes(bytes + 4, 3), "<<<<)>\x7f >>>");
    EXPECT_EQ(CTransportLayer::dumpBytes(bytes, 0), "<<<>>>");
    EXPECT_EQ(CTransportLayer::connectionTypeName(0), "not yet detected");
    EXPECT_EQ(CTransportLayer::connectionTypeName(1), "ZEVUV");
    EXPECT_EQ(CTransportLayer::connectionTypeName(2), "HTTP");
    EXPECT_EQ(CTransportLayer::connectionTypeName(3), "illegal encoding");
    EXPECT_EQ(CTransportLayer::connectionTypeName(-7), "[invalid value<-7>]");
}

// Keeps every line, for the test thread to look at while the network thread logs.
class RecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(message.getText());
        mPriorities.push_back(message.getPriority());
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // The priority of the first line that contains the text; 0 when there is none.
    int priorityOf(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::size_t i = 0; i < mLines.size(); ++i)
            if (mLines[i].find(text) != std::string::npos)
                return mPriorities[i];
        return 0;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
    std::vector<Poco::Message::Priority> mPriorities;
};

// Accepts a login whose password equals the user name.
class EchoAuthenticator : public CAuthenticator
{
public:
    using CAuthenticator::CAuthenticator;
    void authenticate(const std::string& user, const std::string& password, const std::string&, bool& accepted,
                      std::string& userName, std::string& avatarUrl) override
    {
        accepted = !user.empty() && user == password;
        userName = user;
        avatarUrl = user + ".wrl";
    }
};

class TestApplication final : public IServerApplication
{
public:
    TestApplication()
        : mChannel(new RecordingChannel), mPocoLogger(Poco::Logger::get("TransportLayerTest")), mLogger(mPocoLogger)
    {
        mPocoLogger.setChannel(mChannel);
        mPocoLogger.setLevel(Poco::Message::PRIO_INFORMATION);
        mConfig->add(new Poco::Util::MapConfiguration);
        mSession.setApplication(this);
        mSession.setAuthenticator(new EchoAuthenticator(*this, *mConfig, "Zandrel.authenticator"));
    }
    ~TestApplication() { mPocoLogger.setChannel(nullptr); }

    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return &mSession; }

    Poco::AutoPtr<RecordingChannel> mChannel;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig{new Poco::Util::LayeredConfiguration};

private:
    Poco::Logger& mPocoLogger;
    CLogger mLogger;
    CSession mSession;
};

// Gives every connection of the listening socket its CTransportLayer.
class TestAcceptor
{
public:
    TestAcceptor(Poco::Net::ServerSocket& socket, CNetworkReactor& reactor, IServerApplication& app)
        : mSocket(socket), mReactor(reactor), mApp(app)
    {
        mReactor.watch(mSocket, {CNetworkReactor::CCallback::to<&TestAcceptor::onAccept>(*this), {}, {}, {}, {}});
    }
    ~TestAcceptor() { mReactor.unwatch(mSocket); }

    void onAccept()
    {
        Poco::Net::StreamSocket socket = mSocket.acceptConnection();
        new CTransportLayer(socket, mReactor, mApp);  // owns itself
    }

private:
    Poco::Net::ServerSocket mSocket;
    CNetworkReactor& mReactor;
    IServerApplication& mApp;
};

class TransportLayerTest : public ::testing::Test
{
protected:
    TransportLayerTest()
        : mServer(Poco::Net::SocketAddress("127.0.0.1", 0)), mAcceptor(mServer, mReactor, mApp)
    {
        mThread.start(mReactor);
    }
    ~TransportLayerTest() override
    {
        mReactor.stop();  // every open connection gets the shutdown notice and ends
        mThread.join();
    }

    void connect(CTestClient& client) { client.connect("127.0.0.1", mServer.address().port()); }

    void connectAndLogin(CTestClient& client, const std::string& user)
    {
        connect(client);
        ASSERT_EQ(client.hello(), 3);
        ASSERT_TRUE(client.login(user, user));
    }

    // The first log line that contains the text, waiting for the network thread to write it.
    std::string waitForLine(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        do
        {
            for (const std::string& line : mApp.mChannel->lines())
                if (line.find(text) != std::string::npos)
                    return line;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return "(no line with: " + text + ")";
    }

    // How many lines hold the text once there are `count` of them, or after a generous wait. A
    // notification's lines reach the log when it ends, just after what the client saw of it.
    std::size_t waitForLinesWith(const std::string& text, std::size_t count)
    {
        std::size_t found = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 3s;; std::this_thread::sleep_for(5ms))
        {
            found = 0;
            for (const std::string& line : mApp.mChannel->lines())
                found += line.find(text) != std::string::npos;
            if (found >= count || std::chrono::steady_clock::now() >= deadline)
                return found;
        }
    }

    bool logged(const std::string& text)
    {
        for (const std::string& line : mApp.mChannel->lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    TestApplication mApp;
    Poco::Net::ServerSocket mServer;
    CNetworkReactor mReactor;
    TestAcceptor mAcceptor;
    Poco::Thread mThread;
};

// One connection driven by hand on the test thread: its reactor never runs, so the test calls
// the connection the way the session would, and ends the reactor's passes itself, with nothing
// else happening meanwhile.
class IdleConnectionTest : public ::testing::Test
{
protected:
    IdleConnectionTest() : mServer(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        mClient.connect("127.0.0.1", mServer.address().port());
        Poco::Net::StreamSocket accepted = mServer.acceptConnection();
        mConnection = new CTransportLayer(accepted, mReactor, mApp);
    }

    std::size_t linesWith(const std::string& text)
    {
        std::size_t count = 0;
        for (const std::string& line : mApp.mChannel->lines())
            count += line.find(text) != std::string::npos;
        return count;
    }

    TestApplication mApp;
    Poco::Net::ServerSocket mServer;
    CNetworkReactor mReactor;
    CTestClient mClient;
    CTransportLayer* mConnection = nullptr;  // owns itself
};

TEST_F(IdleConnectionTest, SendBeforeTheClientSpokeFailsOnceThenSendsNothing)
{
    const std::uint32_t id = mConnection->getClientId();
    CPacketWriter packet = CPacketWriter::initClientPacket(tPacketType::NoOp, nullptr);
    std::int32_t sent = 77;
    mConnection->sendPacket(packet, &sent, false);
    EXPECT_EQ(linesWith("Cannot send packet to client before we have recieved a packet from client."), 1u);
    ASSERT_NE(mApp.getSession()->findClient(id), nullptr);
    EXPECT_TRUE(mApp.getSession()->findClient(id)->mPendingDisconnect);

    // Closing now: nothing is sent or logged, and the caller's count stays as it was.
    mConnection->sendPacket(packet, &sent, true);
    EXPECT_EQ(sent, 77);
    EXPECT_EQ(linesWith("Cannot send packet"), 1u);

    mConnection->close();  // destroys it, without reporting the client lost
    EXPECT_EQ(linesWith("Disconnecting 127.0.0.1:"), 1u);
    EXPECT_EQ(linesWith("by the network layer"), 0u);
    EXPECT_FALSE(mClient.readPacket());  // no frame came before the end
    EXPECT_TRUE(mClient.isClosedByServer());
}

TEST_F(IdleConnectionTest, AnHttpSendThatTheSocketRefusesFailsOnceAndRemovesTheClient)
{
    const std::uint32_t id = mConnection->getClientId();
    mClient.sendRaw(CTestHttp::postRequest(CTestClient::helloPacket(3)));
    // Read as the reactor would once the request is in; the Hello is answered through the reply.
    for (int i = 0; i < 300 && mConnection->getConnectionType() != CTransportLayer::Http; ++i)
    {
        std::this_thread::sleep_for(10ms);
        mConnection->onReadable();
    }
    ASSERT_EQ(mConnection->getConnectionType(), CTransportLayer::Http);
    mReactor.runPassEnd();  // the reply goes out

    // The peer resets the connection; the next chunk cannot go out. The failure shows when the
    // pass ends, and the client is removed there and then.
    mClient.socket().setLinger(true, 0);
    mClient.close();
    std::this_thread::sleep_for(20ms);
    const CPacketWriter packet = CPacketWriter::initClientPacket(tPacketType::NoOp, nullptr);
    for (int i = 0; i < 5 && mApp.getSession()->findClient(id); ++i)
    {
        mConnection->sendPacket(packet, nullptr, false);
        mReactor.runPassEnd();
    }
    EXPECT_EQ(linesWith("[" + formatPronounceable(id) + "]: Exception while sending."), 1u);
    EXPECT_EQ(mApp.mChannel->priorityOf("]: Exception while sending."), Poco::Message::PRIO_CRITICAL);
    EXPECT_EQ(mApp.getSession()->findClient(id), nullptr);  // the connection is gone with it
    EXPECT_EQ(linesWith("Disconnecting 127.0.0.1:"), 1u);
    EXPECT_EQ(linesWith("by the network layer"), 0u);
}

// A connection driven by hand that a native client has greeted, and a client that reads the
// raw stream: packet sources are tested by the bytes and their order on the wire.
class NativeConnectionTest : public IdleConnectionTest
{
protected:
    using Bytes = std::vector<std::uint8_t>;

    // What a fake source did, kept by the test beyond the source's life.
    struct SourceLog
    {
        int calls = 0;
        bool destroyed = false;
        std::size_t mostWaitingWhenAsked = 0;
    };

    // Sends `count` packets numbered from `first`, each `size` bytes long, about `budget` bytes
    // per call.
    class FakeSource final : public IPacketSource
    {
    public:
        FakeSource(CTransportLayer& connection, SourceLog& log, std::uint32_t first, std::uint32_t count,
                   std::size_t size)
            : mConnection(connection), mLog(log), mNext(first), mEnd(first + count), mSize(size)
        {
        }
        ~FakeSource() override { mLog.destroyed = true; }

        bool produce(INetworkConnection& connection, std::size_t budget) override
        {
            ++mLog.calls;
            mLog.mostWaitingWhenAsked = std::max(mLog.mostWaitingWhenAsked, mConnection.waiting());
            std::size_t given = 0;
            while (mNext < mEnd && (given == 0 || given < budget))
            {
                connection.sendPacket(packet(mNext++, mSize), nullptr, false);
                given += mSize;
            }
            return mNext < mEnd;
        }

    private:
        CTransportLayer& mConnection;
        SourceLog& mLog;
        std::uint32_t mNext;
        std::uint32_t mEnd;
        std::size_t mSize;
    };

    NativeConnectionTest()
    {
        mClient.sendRaw(CTestFraming::clientFrame(CTestClient::helloPacket(3), true, 0));
        for (int i = 0; i < 300 && mConnection->getConnectionType() != CTransportLayer::Native; ++i)
        {
            std::this_thread::sleep_for(5ms);
            mConnection->onReadable();
        }
        mReactor.runPassEnd();
        readFor(200ms);  // the Hello reply
    }
    ~NativeConnectionTest() override
    {
        if (mConnection)
            mConnection->close();
    }
    void closeConnection()
    {
        mConnection->close();
        mConnection = nullptr;
    }

    static CPacketWriter packet(std::uint32_t number, std::size_t size)
    {
        CPacketWriter p = CPacketWriter::initClientPacket(tPacketType::NoOp, nullptr);
        p.writeU32(number);
        const Bytes filler(size - 5, static_cast<std::uint8_t>(number));
        p.writeBytes(filler.data(), static_cast<std::int32_t>(filler.size()));
        return p;
    }
    static Bytes bytesOf(const CPacketWriter& p) { return Bytes(p.getData(), p.getData() + p.getSize()); }

    std::unique_ptr<IPacketSource> source(SourceLog& log, std::uint32_t first, std::uint32_t count,
                                          std::size_t size = 8000)
    {
        return std::unique_ptr<IPacketSource>(new FakeSource(*mConnection, log, first, count, size));
    }

    // Whatever the client receives within the time.
    Bytes readFor(std::chrono::milliseconds time)
    {
        Bytes got;
        std::uint8_t buffer[65536];
        const auto end = std::chrono::steady_clock::now() + time;
        while (mClient.socket().poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ)
               || std::chrono::steady_clock::now() < end)
        {
            if (!mClient.socket().poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ))
                continue;
            const int n = mClient.socket().receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // One pass as the reactor would run it while the socket is writable.
    void pass()
    {
        mConnection->onWritable();
        mReactor.runPassEnd();
    }

    // Passes, with the client reading, until it has `bytes` bytes or nothing more comes.
    Bytes passAndRead(std::size_t bytes)
    {
        Bytes got;
        for (int idle = 0; got.size() < bytes && idle < 100;)
        {
            pass();
            const Bytes more = readFor(std::chrono::milliseconds(0));
            idle = more.empty() ? idle + 1 : 0;
            if (more.empty())
                std::this_thread::sleep_for(2ms);
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }

    // The packet of the next frame in the stream from `at` on, which moves past it.
    static Bytes nextPacket(const Bytes& stream, std::size_t& at)
    {
        for (std::size_t i = at; i + 1 < stream.size(); ++i)
            if (stream[i] == 0 && stream[i + 1] == 0)
            {
                const Bytes escaped(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                    stream.begin() + static_cast<std::ptrdiff_t>(i));
                at = i + 2;
                return CTestFraming::serverPacket(escaped);
            }
        at = stream.size();
        return {};
    }
};

TEST_F(NativeConnectionTest, LaterSendsWaitBehindEachSourceInOrderAndTheSourcesNeverCount)
{
    // Far more than the output may hold for a slow reader, handed over while the client does
    // not read yet.
    SourceLog first, second;
    const std::uint32_t firstCount = 400, secondCount = 60;  // of 8,000 bytes: 3.2 MB and 0.5 MB
    mConnection->sendFrom(source(first, 0, firstCount));
    mConnection->sendPacket(packet(1000, 40), nullptr, false);
    mConnection->sendLine("after the first");
    mConnection->sendFrom(source(second, 2000, secondCount));
    mConnection->sendPacket(packet(1001, 40), nullptr, false);
    EXPECT_EQ(second.calls, 0);  // it follows the first

    for (int i = 0; i < 20; ++i)
        pass();
    EXPECT_FALSE(mApp.getSession()->findClient(mConnection->getClientId())->mPendingDisconnect);
    // Asked only when drained: what waits is a step of the source, not the scene.
    EXPECT_LT(mConnection->waiting(), CConnectionOutput::kSourceLowMark + CConnectionOutput::kSourceBudget + 20000);

    const Bytes stream = passAndRead(std::size_t(4) << 20);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < firstCount; ++i)
        ASSERT_EQ(nextPacket(stream, at), bytesOf(packet(i, 8000))) << "packet " << i;
    EXPECT_EQ(nextPacket(stream, at), bytesOf(packet(1000, 40)));
    const std::string line = "after the first\r";
    ASSERT_GE(stream.size(), at + line.size());
    EXPECT_EQ(std::string(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + line.size())),
              line);
    at += line.size();
    for (std::uint32_t i = 0; i < secondCount; ++i)
        ASSERT_EQ(nextPacket(stream, at), bytesOf(packet(2000 + i, 8000))) << "packet " << i;
    EXPECT_EQ(nextPacket(stream, at), bytesOf(packet(1001, 40)));
    EXPECT_EQ(at, stream.size());

    EXPECT_TRUE(first.destroyed);  // after its last packet
    EXPECT_TRUE(second.destroyed);
    EXPECT_LE(first.mostWaitingWhenAsked, CConnectionOutput::kSourceLowMark);
    EXPECT_EQ(linesWith("Client does not read"), 0u);
}

TEST_F(NativeConnectionTest, SendsBehindASourceCountAgainstTheBoundForAReaderThatFallsBehind)
{
    SourceLog log;
    mConnection->sendFrom(source(log, 0, 100000));
    const std::uint32_t id = mConnection->getClientId();
    // The client never reads: relays queued behind the burst reach the bound.
    for (std::uint32_t i = 0; i < 1000 && !mApp.getSession()->findClient(id)->mPendingDisconnect; ++i)
    {
        mConnection->sendPacket(packet(5000 + i, 8000), nullptr, false);
        pass();
    }
    EXPECT_TRUE(mApp.getSession()->findClient(id)->mPendingDisconnect);
    EXPECT_EQ(linesWith("]: Client does not read: "), 1u);
    EXPECT_FALSE(log.destroyed);  // until the connection ends
    closeConnection();
    EXPECT_TRUE(log.destroyed);
}

TEST_F(NativeConnectionTest, ASourceEndsWithTheConnectionAndOneForAClosingConnectionIsNeverAsked)
{
    SourceLog running;
    mConnection->sendFrom(source(running, 0, 1000));
    pass();
    const int calls = running.calls;
    EXPECT_GT(calls, 0);
    EXPECT_FALSE(running.destroyed);

    // A failed send marks the connection closing: a source handed over now is dropped unused.
    CPacketWriter tooLong = CPacketWriter::initClientPacket(tPacketType::NoOp, nullptr);
    const Bytes filler(INetworkConnection::kMaxPacket, 1);
    tooLong.writeBytes(filler.data(), static_cast<std::int32_t>(filler.size()));
    mConnection->sendPacket(tooLong, nullptr, false);
    SourceLog late;
    mConnection->sendFrom(source(late, 0, 10));
    EXPECT_TRUE(late.destroyed);
    EXPECT_EQ(late.calls, 0);
    pass();
    EXPECT_EQ(running.calls, calls);  // not asked once the connection is closing

    closeConnection();  // as the session removes the client
    EXPECT_TRUE(running.destroyed);
}

TEST_F(NativeConnectionTest, SourcesGiveAtMostTheThreadsAllowanceInOnePass)
{
    // However fast the reader, one pass tells at most the allowance; the next pass tells more.
    SourceLog log;
    mReactor.runPassEnd();  // a pass of this test's own
    mConnection->sendFrom(source(log, 0, 1000));  // 8 MB
    std::size_t read = 0;
    for (int idle = 0; idle < 3;)
    {
        const int calls = log.calls;
        mConnection->onWritable();  // writable notices of one pass: no pass end between them
        const std::size_t got = readFor(std::chrono::milliseconds(0)).size();
        read += got;
        idle = got == 0 && calls == log.calls ? idle + 1 : 0;
    }
    const int callsInOnePass = log.calls;
    EXPECT_LE(static_cast<std::size_t>(callsInOnePass),
              CConnectionOutput::kSourcesPerPass / CConnectionOutput::kSourceBudget + 1);
    EXPECT_LT(read, CConnectionOutput::kSourcesPerPass + CConnectionOutput::kSourceLowMark + 3 * 8000 + 4096);

    const Bytes more = passAndRead(CConnectionOutput::kSourcesPerPass);
    EXPECT_GT(log.calls, callsInOnePass);
    EXPECT_FALSE(more.empty());
    closeConnection();  // while the source's log still exists
}

TEST_F(NativeConnectionTest, ABusyConnectionKeepsItsOutputStorageUntilAPassInWhichItSentNothing)
{
    // Each pass sends more than a quiet connection may keep; the client reads all of it.
    std::size_t kept = 0;
    for (std::uint32_t pass = 0; pass < 3; ++pass)
    {
        mConnection->onWritable();  // a notice, as in any pass with work, comes first
        for (std::uint32_t i = 0; i < 4; ++i)
            mConnection->sendPacket(packet(pass * 10 + i, 3000), nullptr, false);
        mReactor.runPassEnd();
        readFor(std::chrono::milliseconds(50));
        EXPECT_EQ(mConnection->waiting(), 0u);
        if (pass == 0)
            kept = mConnection->outputCapacity();
        EXPECT_GT(mConnection->outputCapacity(), COutputQueue::kKeptRoom) << "pass " << pass;
        EXPECT_EQ(mConnection->outputCapacity(), kept) << "pass " << pass;  // not freed and grown again
    }
    // A pass with a notice but nothing to send frees it.
    pass();
    EXPECT_EQ(mConnection->outputCapacity(), 0u);
    // And it serves the next burst as before.
    mConnection->sendPacket(packet(99, 3000), nullptr, false);
    mReactor.runPassEnd();
    std::size_t at = 0;
    EXPECT_EQ(nextPacket(readFor(std::chrono::milliseconds(200)), at), bytesOf(packet(99, 3000)));
}

// The relay of an avatar position, as the session writes it: x tells the positions apart.
CPacketWriter positionRelay(std::uint32_t sender, float x)
{
    CPacketWriter p = CPacketWriter::initBroadcastPacket(tPacketType::AvPosD, nullptr);
    p.writeU32(sender);
    const float vectors[6] = {x, 0, 0, 0, 0, 1};
    p.writeFloats(vectors, 6);
    p.writeU32(0);
    return p;
}

// A reader that is behind gets at most one waiting position per sender: the newest, in the place
// of the sender's first waiting one. Every other packet and line stays where it was sent.
TEST_F(NativeConnectionTest, PositionsForAReaderThatIsBehindWaitOnePerSenderAndNothingElseMoves)
{
    const CPacketWriter first = positionRelay(1, 0);
    mConnection->sendPacket(first, nullptr, true);  // the output keeps up: sent as it is
    SourceLog burst;
    mConnection->sendFrom(source(burst, 0, 10));  // 80 KB the client does not read yet: behind

    // What is sent, in order (sender 0: another packet, numbered by x), and what arrives after
    // the burst. A relay that a newer one of its sender replaces before it left is never sent.
    struct CSend
    {
        std::uint32_t sender;
        float x;
    };
    const std::vector<CSend> sends = {{1, 1}, {2, 1}, {1, 2}, {0, 100}, {1, 3}, {3, 1}, {1, 4}, {2, 2}, {1, 5}, {0, 101}, {2, 3}};
    const std::vector<CSend> arrive = {{1, 2}, {2, 1}, {0, 100}, {1, 5}, {3, 1}, {2, 2}, {0, 101}, {2, 3}};
    const auto packetOf = [](const CSend& send) {
        return send.sender == 0 ? packet(static_cast<std::uint32_t>(send.x), 40) : positionRelay(send.sender, send.x);
    };
    for (const CSend& send : sends)
        mConnection->sendPacket(packetOf(send), nullptr, send.sender != 0);
    EXPECT_EQ(mApp.getSession()->metrics().mPositionsCoalesced.get(), 3u);

    const Bytes stream = passAndRead(std::size_t(1) << 20);
    std::size_t at = 0;
    EXPECT_EQ(nextPacket(stream, at), bytesOf(first));
    for (std::uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(nextPacket(stream, at), bytesOf(packet(i, 8000))) << "packet " << i;
    for (const CSend& send : arrive)
        EXPECT_EQ(nextPacket(stream, at), bytesOf(packetOf(send))) << send.sender << " at " << send.x;
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(mConnection->heldPositions(), 0u);

    // Caught up: every position is sent again.
    for (const float x : {6.0f, 7.0f})
        mConnection->sendPacket(positionRelay(1, x), nullptr, true);
    at = 0;
    const Bytes later = passAndRead(2 * 40);
    EXPECT_EQ(nextPacket(later, at), bytesOf(positionRelay(1, 6)));
    EXPECT_EQ(nextPacket(later, at), bytesOf(positionRelay(1, 7)));
    EXPECT_EQ(mApp.getSession()->metrics().mPositionsCoalesced.get(), 3u);
}

TEST_F(NativeConnectionTest, PositionsBeyondWhatTheSourcesMayHoldAreSentAtOnceInTheirPlace)
{
    SourceLog burst;
    mConnection->sendFrom(source(burst, 0, 10));
    const std::uint32_t held = CPendingPositions::kMaxHeld / CSession::kPositionRelaySize;
    const std::uint32_t senders = held + 100;
    for (std::uint32_t sender = 1; sender <= senders; ++sender)
        mConnection->sendPacket(positionRelay(sender, 1), nullptr, true);
    EXPECT_EQ(mConnection->heldPositions(), held * CSession::kPositionRelaySize);
    EXPECT_GE(mConnection->waiting(), 100 * CSession::kPositionRelaySize) << "the rest counts against the bound";
    // Sent at once too while the sources are full, behind what was sent before.
    mConnection->sendPacket(positionRelay(1, 2), nullptr, true);
    EXPECT_EQ(mApp.getSession()->metrics().mPositionsCoalesced.get(), 0u);

    const Bytes stream = passAndRead(std::size_t(4) << 20);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(nextPacket(stream, at), bytesOf(packet(i, 8000))) << "packet " << i;
    for (std::uint32_t sender = 1; sender <= senders; ++sender)
        ASSERT_EQ(nextPacket(stream, at), bytesOf(positionRelay(sender, 1))) << "sender " << sender;
    EXPECT_EQ(nextPacket(stream, at), bytesOf(positionRelay(1, 2)));
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(mConnection->heldPositions(), 0u);
}

TEST_F(TransportLayerTest, ServesANativeClientBothWays)
{
    CTestClient client;
    connect(client);
    // The preamble arrives in two reads; detection waits for its third byte.
    const CTestBytes frame = client.nextFrame(CTestClient::helloPacket(3));
    client.sendRaw(CTestBytes(frame.begin(), frame.begin() + 2));
    std::this_thread::sleep_for(20ms);
    client.sendRaw(CTestBytes(frame.begin() + 2, frame.end()));
    EXPECT_EQ(client.expectPacket('h').body().u8(), 3);

    client.sendKeepAlive(42);
    client.sendQuit();
    EXPECT_EQ(client.expectPacket('q').body().u8(), 0);  // Gracefull
    EXPECT_TRUE(client.expectClosed());
    EXPECT_NE(waitForLine("Disconnecting 127.0.0.1:").find("Disconnecting"), std::string::npos);
    EXPECT_TRUE(logged("Connection from 127.0.0.1:"));
    EXPECT_TRUE(logged("--"));
}

TEST_F(TransportLayerTest, RelaysBetweenClients)
{
    CTestClient a, b;
    connectAndLogin(a, "anna");
    connectAndLogin(b, "bert");
    EXPECT_EQ(a.expectPacket('J').body().u8(), 1);  // bert joined
    b.sendEvent("Box", "set_size", CTestValue::sfInt32(7));
    for (CTestClient* c : {&a, &b})
    {
        const CTestPacket e = c->waitForPacket('e');
        EXPECT_EQ(e.node, "Box");
        EXPECT_EQ(e.field, "size_changed");
        EXPECT_EQ(e.value, CTestValue::sfInt32(7));
    }
}

TEST_F(TransportLayerTest, PeerClosingBetweenFramesLeavesGracefully)
{
    CTestClient client;
    connect(client);
    client.hello();
    client.close();
    EXPECT_NE(waitForLine("by the network layer").find("disconnected gracefully"), std::string::npos);
    EXPECT_FALSE(logged("incomplete packet"));
}

TEST_F(TransportLayerTest, PeerClosingInsideAFrameIsAnIncompletePacket)
{
    CTestClient client;
    connect(client);
    client.sendRaw({'h', 13, 10});
    std::this_thread::sleep_for(20ms);
    client.close();
    const std::string line = waitForLine("incomplete packet");
    EXPECT_NE(line.find("Connectoin Type<ZEVUV>  Client<127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find("Packet<<<<h<0d><0a>>>>>."), std::string::npos) << line;
    EXPECT_NE(waitForLine("by the network layer").find("non-gracefully"), std::string::npos);
}

TEST_F(TransportLayerTest, BrokenFramesAndMalformedPacketsEndTheConnection)
{
    const std::vector<std::pair<const char*, CTestBytes>> cases = {
        {"escape count above 31", {0x41, 0, 32, 0x42, 0, 0}},
        {"frame shorter than its trailer", {0x41, 0, 0}},
        {"content over 10240 bytes", CTestFraming::escape(CTestBytes(10241, 0))},
        {"KeepAlive without its timestamp", CTestFraming::clientFrame({'k', 1}, false, 7)},
    };
    for (const auto& c : cases)
    {
        CTestClient client;
        connect(client);
        client.hello();
        client.sendRaw(c.second);
        EXPECT_TRUE(client.expectClosed()) << c.first;
    }
    EXPECT_EQ(waitForLinesWith("]: Unknown exception while receiving.", cases.size()), cases.size());
}

TEST_F(TransportLayerTest, ServesAnHttpClientBothWays)
{
    CTestClient http(CTestClient::Mode::HttpPost);
    CTestClient native;
    connect(http);
    // The request arrives in pieces; the reply's head comes with the first packet.
    const CTestBytes hello = CTestHttp::postRequest(CTestClient::helloPacket(3));
    http.sendRaw(CTestBytes(hello.begin(), hello.begin() + 2));
    std::this_thread::sleep_for(20ms);
    http.sendRaw(CTestBytes(hello.begin() + 2, hello.end()));
    EXPECT_EQ(http.expectPacket('h').body().u8(), 3);
    EXPECT_EQ(http.httpReply().head(), "HTTP/1.1 200 OK\r\n"
                                       "Connection: Keep-Alive\r\n"
                                       "Content-Type: application/x-octettstream\r\n"
                                       "Transfer-Encoding: chunked\r\n"
                                       "\r\n");
    ASSERT_TRUE(http.login("hanna", "hanna"));
    connectAndLogin(native, "nils");
    EXPECT_EQ(http.waitForPacket('J').body().u8(), 1);  // nils joined

    http.sendEvent("Box", "set_size", CTestValue::sfInt32(7));
    for (CTestClient* c : {&http, &native})
    {
        const CTestPacket e = c->waitForPacket('e');
        EXPECT_EQ(e.node, "Box");
        EXPECT_EQ(e.value, CTestValue::sfInt32(7));
    }
    // One chunk per frame: every chunk so far held exactly one packet's frame.
    const std::size_t chunks = http.httpReply().chunkSizes().size();
    native.sendChat("hello hanna");
    http.waitForPacket('C');
    EXPECT_EQ(http.httpReply().chunkSizes().size(), chunks + 1);

    http.sendQuit();
    EXPECT_EQ(http.expectPacket('q').body().u8(), 0);
    EXPECT_TRUE(http.expectClosed());
    EXPECT_FALSE(http.httpReply().ended());  // the reply is never closed by a last chunk
    EXPECT_EQ(native.waitForPacket('J').body().u8(), 2);  // hanna left
}

TEST_F(TransportLayerTest, RejectedHttpRequestsEndTheConnection)
{
    struct Case
    {
        std::string request;
        std::string line;  // the critical line, from its start up to the client's address
        std::string tail;  // and what follows the address
    };
    const std::string header = "Client has sent unsupported HTTP header or there was an error decoding it. "
                               "Disconnecting.  Connectoin Type<HTTP>  Client<127.0.0.1:";
    const std::string body = "Client has sent unsupported HTTP body or there was an error decoding it. "
                             "Disconnecting.  Connectoin Type<HTTP>  Client<127.0.0.1:";
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", header, ">  Packet<<<<GET / HTTP/1.1<0d><0a><0d><0a>>>>>."},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n_=", body,
         ">  Packet<<<POST / HTTP/1.1<0d><0a>Content-Length: 2<0d><0a><0d><0a>>>>."},
    };
    for (const Case& c : cases)
    {
        CTestClient client;
        connect(client);
        client.sendRaw(CTestHttp::bytes(c.request));
        EXPECT_TRUE(client.expectClosed()) << c.request;
        const std::string line = waitForLine(c.line);
        EXPECT_EQ(line.substr(line.find('>', c.line.size())), c.tail) << line;
        EXPECT_EQ(mApp.mChannel->priorityOf(c.line), Poco::Message::PRIO_CRITICAL);
    }

    // Malformed line ends, chunk coding or packet text, and a packet of no bytes, end the
    // connection like a broken frame.
    const std::vector<std::string> broken = {"POST / HTTP/1.1\n\n", "POST / HTTP/1.1\r\n\r\n5 \r\n",
                                             "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n_=ab9",
                                             "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n_=0"};
    for (const std::string& request : broken)
    {
        CTestClient client;
        connect(client);
        client.sendRaw(CTestHttp::bytes(request));
        EXPECT_TRUE(client.expectClosed()) << request;
    }
    EXPECT_EQ(waitForLinesWith("]: Unknown exception while receiving.", broken.size()), broken.size());
    EXPECT_EQ(mApp.mChannel->priorityOf("]: Unknown exception while receiving."), Poco::Message::PRIO_WARNING);
}

TEST_F(TransportLayerTest, APacketTooLongToRelayIsRefusedBeforeItReachesTheTransport)
{
    CTestClient client, other;
    connectAndLogin(client, "anna");
    connectAndLogin(other, "bert");
    // The longest chat line a client can send; relayed with the sender's id it would no longer
    // fit a frame, so the session relays it to nobody and every connection stays.
    client.sendChat(std::string(CNativeFrameWriter::kMaxPacket - 3, 'x'));
    client.sendChat("short");
    for (CTestClient* receiver : {&client, &other})
    {
        CTestPacketReader r = receiver->waitForPacket('C').body();
        r.u32();
        r.u8();
        EXPECT_EQ(r.str(), "short");
    }
    EXPECT_NE(waitForLine("not relayed").find("chat message of 10242 bytes"), std::string::npos);
    EXPECT_FALSE(logged("Cannot send packet"));
}

}  // namespace
