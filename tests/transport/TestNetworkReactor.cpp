// The network thread's loop, driven one pass at a time: the order of callbacks and pass ends,
// interest turned on and off, stale readiness after a descriptor is reused, delayed calls, and
// what a failing system call or a throwing callback leaves in the log.

#include "transport/CNetworkReactor.h"

#include "core/CLogger.h"
#include "session/IServerApplication.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

constexpr auto kGenerous = 5s;

class CRecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { mMessages.push_back(message); }
    std::vector<Poco::Message> mMessages;
};

// Collects the reactor's lines.
class CLogApplication final : public IServerApplication
{
public:
    CLogApplication() : mPocoLogger(Poco::Logger::get("NetworkReactorTest")), mLogger(mPocoLogger)
    {
        mPocoLogger.setChannel(mChannel);
        mPocoLogger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~CLogApplication() { mPocoLogger.setChannel(nullptr); }

    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return nullptr; }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Poco::Message& message : mChannel->mMessages)
            result.push_back(message.getText());
        return result;
    }

    Poco::AutoPtr<CRecordingChannel> mChannel{new CRecordingChannel};

private:
    Poco::Logger& mPocoLogger;
    CLogger mLogger;
};

// A connected pair: the client end, and the accepted end that the reactor watches.
struct CSocketPair
{
    explicit CSocketPair(Poco::Net::ServerSocket& server) : client(server.address()), served(server.acceptConnection()) {}

    // Sends a byte and waits until the served end can read it, so that the next wait reports it.
    void makeReadable()
    {
        client.sendBytes("x", 1);
        ASSERT_TRUE(served.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ));
    }

    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket served;
};

// Records every callback and pass end under its name.
class CRecorder : public CNetworkReactor::IPassEndHandler
{
public:
    CRecorder(CNetworkReactor& reactor, std::vector<std::string>& events, std::string name)
        : mReactor(reactor), mEvents(events), mName(std::move(name))
    {
    }
    virtual ~CRecorder() = default;

    CNetworkReactor::CHandlers handlers()
    {
        return {CNetworkReactor::CCallback::to<&CRecorder::onReadable>(*this),
                CNetworkReactor::CCallback::to<&CRecorder::onWritable>(*this),
                CNetworkReactor::CCallback::to<&CRecorder::onError>(*this),
                CNetworkReactor::CCallback::to<&CRecorder::onShutdown>(*this), {}};
    }

    void onReadable()
    {
        mEvents.push_back(mName + " readable");
        if (mQueuePassEnd)
            mReactor.callAtPassEnd(*this);
        if (mThrow)
            throw std::runtime_error(mName + " failed");
        if (mUnwatch)
            mReactor.unwatch(*mUnwatch);
    }
    void onWritable() { mEvents.push_back(mName + " writable"); }
    void onError() { mEvents.push_back(mName + " error"); }
    void onShutdown() { mEvents.push_back(mName + " shutdown"); }
    void onPassEnd() override
    {
        mEvents.push_back(mName + " pass end");
        if (mThen)
            mReactor.callAtPassEnd(*mThen);  // queued during the pass end: runs in it too
        mThen = nullptr;
    }
    void onDelayed() { mEvents.push_back(mName + " delayed"); }

    CNetworkReactor& mReactor;
    std::vector<std::string>& mEvents;
    std::string mName;
    bool mQueuePassEnd = false;
    bool mThrow = false;
    const Poco::Net::Socket* mUnwatch = nullptr;
    CRecorder* mThen = nullptr;
};

class NetworkReactorTest : public ::testing::Test
{
protected:
    NetworkReactorTest() { mReactor.setLogSource(&mApp); }

    CLogApplication mApp;
    CNetworkReactor mReactor;
    Poco::Net::ServerSocket mServer{Poco::Net::SocketAddress("127.0.0.1", 0)};
    std::vector<std::string> mEvents;
};

TEST_F(NetworkReactorTest, APassEndsAfterAllItsCallbacksAndRunsWhatItsEndQueues)
{
    CSocketPair a(mServer), b(mServer);
    CRecorder ra(mReactor, mEvents, "a"), rb(mReactor, mEvents, "b"), late(mReactor, mEvents, "late"),
        cancelled(mReactor, mEvents, "cancelled"), first(mReactor, mEvents, "first");
    ra.mQueuePassEnd = rb.mQueuePassEnd = true;
    ra.mThen = &late;
    // Runs at every pass end, before what the pass queued.
    mReactor.setFirstAtPassEnd(CNetworkReactor::CCallback::to<&CRecorder::onDelayed>(first));
    mReactor.watch(a.served, ra.handlers());
    mReactor.watch(b.served, rb.handlers());
    mReactor.callAtPassEnd(cancelled);
    mReactor.cancelPassEnd(cancelled);
    a.makeReadable();
    b.makeReadable();

    EXPECT_EQ(mReactor.runOnce(kGenerous), 2);
    ASSERT_EQ(mEvents.size(), 6u);
    EXPECT_NE(mEvents[0], mEvents[1]);
    EXPECT_EQ(mEvents[2], "first delayed");
    for (int i = 0; i < 2; ++i)
    {
        const std::string name = mEvents[static_cast<std::size_t>(i)].substr(0, 1);
        EXPECT_EQ(mEvents[static_cast<std::size_t>(i)], name + " readable");
        EXPECT_EQ(mEvents[static_cast<std::size_t>(i) + 3], name + " pass end");
    }
    EXPECT_EQ(mEvents[5], "late pass end");

    // Level-triggered: the unread bytes make both ready again in the next pass.
    mEvents.clear();
    EXPECT_EQ(mReactor.runOnce(0ms), 2);
    EXPECT_EQ(mEvents.size(), 5u);
    mReactor.setFirstAtPassEnd({});
    mReactor.unwatch(a.served);
    mReactor.unwatch(b.served);
}

TEST_F(NetworkReactorTest, InterestTurnsCallbacksOnAndOffAndAnUnwatchedSocketIsNeverReported)
{
    CSocketPair a(mServer);
    CRecorder ra(mReactor, mEvents, "a");
    mReactor.watch(a.served, ra.handlers());
    EXPECT_TRUE(mReactor.has(a.served));
    EXPECT_EQ(mReactor.runOnce(0ms), 0);  // readable only, and nothing to read

    mReactor.watchWritable(a.served, true);
    mReactor.runOnce(kGenerous);
    EXPECT_EQ(mEvents, std::vector<std::string>{"a writable"});

    a.makeReadable();
    mEvents.clear();
    mReactor.runOnce(kGenerous);
    EXPECT_EQ(mEvents, (std::vector<std::string>{"a readable", "a writable"}));

    // Watched for neither, it is out of the set: even the peer's hang-up is not reported.
    mReactor.watchWritable(a.served, false);
    mReactor.watchReadable(a.served, false);
    a.client.close();
    mEvents.clear();
    EXPECT_EQ(mReactor.runOnce(0ms), 0);
    EXPECT_TRUE(mEvents.empty());

    mReactor.watchReadable(a.served, true);
    mReactor.runOnce(kGenerous);
    EXPECT_EQ(mEvents, std::vector<std::string>{"a readable"});

    mReactor.unwatch(a.served);
    EXPECT_FALSE(mReactor.has(a.served));
    mEvents.clear();
    EXPECT_EQ(mReactor.runOnce(0ms), 0);
    EXPECT_TRUE(mEvents.empty());
    // Watching again is a new registration of the same socket.
    mReactor.watch(a.served, ra.handlers());
    EXPECT_THROW(mReactor.watch(a.served, ra.handlers()), Poco::InvalidArgumentException);
    mReactor.unwatch(a.served);
}

TEST_F(NetworkReactorTest, ACallbackThatUnwatchesASocketEndsItsCallsInThatPass)
{
    CSocketPair a(mServer);
    CRecorder ra(mReactor, mEvents, "a");
    ra.mUnwatch = &a.served;
    mReactor.watch(a.served, ra.handlers());
    mReactor.watchWritable(a.served, true);
    a.makeReadable();
    mReactor.runOnce(kGenerous);
    EXPECT_EQ(mEvents, std::vector<std::string>{"a readable"});  // its writability is not reported
    EXPECT_FALSE(mReactor.has(a.served));
}

// Two ready sockets in one pass; whichever is handled first closes the other and watches a new
// socket in its place, which the system gives the same descriptor. The closed socket's pending
// readiness must not reach the newcomer.
class CReplacingHandler
{
public:
    CReplacingHandler(CNetworkReactor& reactor, Poco::Net::ServerSocket& server, std::vector<std::string>& events)
        : mReactor(reactor), mServer(server), mEvents(events)
    {
    }

    void watch(const Poco::Net::StreamSocket& socket, const std::string& name)
    {
        mSocket = socket;
        mName = name;
        mReactor.watch(mSocket, {CNetworkReactor::CCallback::to<&CReplacingHandler::onReadable>(*this), {}, {}, {}, {}});
    }

    void onReadable()
    {
        mEvents.push_back(mName + " readable");
        if (mEvents.size() != 1)
            return;  // only the first handler replaces the other
        const int fd = mOther->mSocket.impl()->sockfd();
        mReactor.unwatch(mOther->mSocket);
        mOther->mSocket.close();
        mOther->mSocket = Poco::Net::StreamSocket();
        Poco::Net::StreamSocket replacement = mServer.acceptConnection();
        mReplacedSameDescriptor = replacement.impl()->sockfd() == fd;
        mOther->watch(replacement, "new " + mOther->mName);
    }

    CNetworkReactor& mReactor;
    Poco::Net::ServerSocket& mServer;
    std::vector<std::string>& mEvents;
    Poco::Net::StreamSocket mSocket;
    std::string mName;
    CReplacingHandler* mOther = nullptr;
    bool mReplacedSameDescriptor = false;
};

TEST_F(NetworkReactorTest, ReadinessOfASocketClosedDuringThePassNeverReachesItsSuccessor)
{
    CSocketPair a(mServer), b(mServer);
    Poco::Net::StreamSocket spare(mServer.address());
    CReplacingHandler ha(mReactor, mServer, mEvents), hb(mReactor, mServer, mEvents);
    ha.mOther = &hb;
    hb.mOther = &ha;
    ha.watch(a.served, "a");
    hb.watch(b.served, "b");
    a.makeReadable();
    b.makeReadable();

    EXPECT_EQ(mReactor.runOnce(kGenerous), 2);
    mReactor.runOnce(0ms);
    ASSERT_TRUE(ha.mReplacedSameDescriptor || hb.mReplacedSameDescriptor);
    // The survivor stays ready (its byte is never read); the newcomer has nothing to read.
    ASSERT_EQ(mEvents.size(), 2u);
    EXPECT_EQ(mEvents[0], mEvents[1]);
    mReactor.unwatch(ha.mSocket);
    mReactor.unwatch(hb.mSocket);
}

TEST_F(NetworkReactorTest, AThrowingCallbackIsLoggedInABlockOfItsOwnAndTheOthersStillRun)
{
    CSocketPair a(mServer), b(mServer);
    CRecorder ra(mReactor, mEvents, "a"), rb(mReactor, mEvents, "b");
    ra.mThrow = rb.mThrow = true;
    rb.mQueuePassEnd = true;
    mReactor.watch(a.served, ra.handlers());
    mReactor.watch(b.served, rb.handlers());
    a.makeReadable();
    b.makeReadable();

    mReactor.runOnce(kGenerous);
    EXPECT_EQ(mEvents.size(), 3u);  // both readable, then b's pass end
    const std::vector<std::string> texts = mApp.texts();
    ASSERT_EQ(texts.size(), 4u);
    for (std::size_t i = 0; i < 4; i += 2)
    {
        EXPECT_EQ(texts[i].rfind("Zandrel Server: Exception in a network handler: ", 0), 0u) << texts[i];
        EXPECT_NE(texts[i].find(" failed"), std::string::npos) << texts[i];
        EXPECT_EQ(texts[i + 1], "--");
    }
    EXPECT_EQ(mApp.mChannel->mMessages[0].getPriority(), Poco::Message::PRIO_ERROR);
    mReactor.unwatch(a.served);
    mReactor.unwatch(b.served);
}

TEST_F(NetworkReactorTest, ADelayedCallRunsOnceAfterATimeOutUnlessCancelled)
{
    CRecorder first(mReactor, mEvents, "first"), cancelled(mReactor, mEvents, "cancelled");
    const auto start = std::chrono::steady_clock::now();
    mReactor.callAfterTimeout(CNetworkReactor::CCallback::to<&CRecorder::onDelayed>(first));
    mReactor.callAfterTimeout(CNetworkReactor::CCallback::to<&CRecorder::onDelayed>(cancelled));
    mReactor.cancelAfterTimeout(CNetworkReactor::CCallback::to<&CRecorder::onDelayed>(cancelled));

    while (mEvents.empty() && std::chrono::steady_clock::now() - start < kGenerous)
        mReactor.runOnce(CNetworkReactor::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, CNetworkReactor::kTimeout);
    for (int i = 0; i < 3; ++i)
        mReactor.runOnce(CNetworkReactor::kTimeout);
    EXPECT_EQ(mEvents, std::vector<std::string>{"first delayed"});
}

// Many newcomers and one settled socket, all with bytes nobody reads: ready in every pass.
class NewcomerTest : public NetworkReactorTest
{
protected:
    static constexpr std::size_t kNewcomers = 40;

    // One batch of newcomers per pass while the settled socket is ready.
    NewcomerTest() { mReactor.setNewcomerShare(1us); }
    void watchAll()
    {
        for (std::size_t i = 0; i < kNewcomers; ++i)
        {
            mPairs.push_back(std::make_unique<CSocketPair>(mServer));
            mRecorders.push_back(std::make_unique<CRecorder>(mReactor, mEvents, "n" + std::to_string(i)));
            mReactor.watch(mPairs.back()->served, mRecorders.back()->handlers(), CNetworkReactor::tWatch::Newcomer);
            mPairs.back()->makeReadable();
        }
        mReactor.watch(mSettled.served, mSettledRecorder.handlers());
        mSettled.makeReadable();
    }
    ~NewcomerTest() override
    {
        for (auto& pair : mPairs)
            mReactor.unwatch(pair->served);
        mReactor.unwatch(mSettled.served);
    }

    // One pass: how many newcomers it served; the settled socket, when served, came first.
    std::size_t pass(std::vector<int>& turns)
    {
        mEvents.clear();
        mReactor.runOnce(0ms);
        std::size_t newcomers = 0;
        for (std::size_t i = 0; i < mEvents.size(); ++i)
        {
            if (mEvents[i] == "s readable")
            {
                EXPECT_EQ(i, 0u) << "the settled socket goes before the newcomers";
                continue;
            }
            ++newcomers;
            ++turns[static_cast<std::size_t>(std::stoi(mEvents[i].substr(1)))];
        }
        return newcomers;
    }

    std::vector<std::unique_ptr<CSocketPair>> mPairs;
    std::vector<std::unique_ptr<CRecorder>> mRecorders;
    CSocketPair mSettled{mServer};
    CRecorder mSettledRecorder{mReactor, mEvents, "s"};
};

TEST_F(NewcomerTest, NewcomersTakeTurnsInWhatTheOthersLeaveAndAllOfAWaitWhenNobodyElseIsReady)
{
    watchAll();
    std::vector<int> turns(kNewcomers);
    // Batches of 16: three passes give every newcomer a turn, and nobody a third one.
    std::size_t served = 0;
    for (int i = 0; i < 3; ++i)
    {
        served += pass(turns);
        EXPECT_EQ(mEvents.front(), "s readable");
    }
    EXPECT_EQ(served, 48u);
    for (std::size_t i = 0; i < kNewcomers; ++i)
        EXPECT_TRUE(turns[i] == 1 || turns[i] == 2) << "n" << i << " had " << turns[i] << " turns";

    // Nobody settled has anything: the newcomers get as much as one wait reports, each once.
    char byte = 0;
    mSettled.served.receiveBytes(&byte, 1);
    EXPECT_EQ(pass(turns), kNewcomers);
    for (std::size_t i = 0; i < kNewcomers; ++i)
        EXPECT_LE(turns[i], 3) << "n" << i << " was served twice in one pass";
}

TEST_F(NewcomerTest, ANewcomerSettlesAtItsFirstNoticeAfterItsTime)
{
    mReactor.setNewcomerFor(0ms);
    watchAll();
    std::vector<int> turns(kNewcomers);
    // Each pass settles the batch it serves, which from then on is served with the settled
    // socket, whole; the last newcomers settle in the third pass.
    EXPECT_EQ(pass(turns), 16u);
    EXPECT_EQ(pass(turns), 32u);
    EXPECT_EQ(pass(turns), kNewcomers);
    EXPECT_EQ(pass(turns), kNewcomers);
    EXPECT_EQ(mEvents.front(), "s readable");

    // Without a share, a socket watched as a newcomer is settled from the start.
    CNetworkReactor plain;
    plain.setNewcomerShare(0us);
    std::vector<std::string> events;
    CRecorder recorder(plain, events, "p");
    CSocketPair pair(mServer);
    plain.watch(pair.served, recorder.handlers(), CNetworkReactor::tWatch::Newcomer);
    pair.makeReadable();
    EXPECT_EQ(plain.runOnce(0ms), 1);
    EXPECT_EQ(events, std::vector<std::string>{"p readable"});
    plain.unwatch(pair.served);
}

// Makes a number of waits fail with an error of the test's choice.
class CFailingReactor : public CNetworkReactor
{
public:
    int mFailures = 0;
    int mError = EBADF;
    std::atomic<int> mWaits{0};

protected:
    int waitForEvents(epoll_event* events, int capacity, int timeoutMs) override
    {
        ++mWaits;
        if (mFailures == 0)
            return CNetworkReactor::waitForEvents(events, capacity, timeoutMs);
        if (mFailures > 0)
            --mFailures;
        errno = mError;
        return -1;
    }
};

TEST(NetworkReactorFailure, AFailingWaitIsLoggedOncePerEpisodeAndWaitsInsteadOfSpinning)
{
    CLogApplication app;
    CFailingReactor reactor;
    reactor.setLogSource(&app);
    const std::string line = "Zandrel Server: Cannot wait for network events: Bad file descriptor.";

    reactor.mFailures = 3;
    for (int i = 0; i < 3; ++i)
        reactor.runOnce(1ms);
    EXPECT_EQ(app.texts(), (std::vector<std::string>{line, "--"}));
    EXPECT_EQ(app.mChannel->mMessages[0].getPriority(), Poco::Message::PRIO_ERROR);

    // An interrupted wait is no failure; a success ends the episode, and the next one is logged.
    reactor.mFailures = 1;
    reactor.mError = EINTR;
    reactor.runOnce(0ms);
    reactor.runOnce(0ms);
    EXPECT_EQ(app.texts().size(), 2u);
    reactor.mFailures = 1;
    reactor.mError = EBADF;
    reactor.runOnce(1ms);
    EXPECT_EQ(app.texts(), (std::vector<std::string>{line, "--", line, "--"}));

    // A wait that keeps failing does not return before its time-out or a wake-up: the loop waits
    // on the wake-up descriptor instead of going round at once.
    reactor.mFailures = -1;
    std::atomic<bool> returned{false};
    std::thread pass([&] {
        reactor.runOnce(60s);
        returned = true;
    });
    while (reactor.mWaits < 7)
        std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned);
    EXPECT_EQ(reactor.mWaits, 7);
    reactor.wakeUp();
    pass.join();
    EXPECT_TRUE(returned);
}

TEST(NetworkReactorFailure, UnwatchNeverThrowsAndLogsARefusalOnce)
{
    CLogApplication app;
    CNetworkReactor reactor;
    reactor.setLogSource(&app);
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    CSocketPair a(server), b(server);
    reactor.watch(a.served, {});
    reactor.watchReadable(a.served, true);
    reactor.watch(b.served, {});
    reactor.watchReadable(b.served, true);
    // Each descriptor now names a socket that the epoll set never had: removing it fails.
    Poco::Net::StreamSocket other(server.address());
    ASSERT_GE(::dup2(other.impl()->sockfd(), a.served.impl()->sockfd()), 0);
    ASSERT_GE(::dup2(other.impl()->sockfd(), b.served.impl()->sockfd()), 0);

    EXPECT_NO_THROW(reactor.unwatch(a.served));
    EXPECT_NO_THROW(reactor.unwatch(b.served));
    EXPECT_FALSE(reactor.has(a.served));
    EXPECT_EQ(app.texts(),
              (std::vector<std::string>{"Zandrel Server: Cannot stop watching a socket: No such file or directory.", "--"}));
    EXPECT_EQ(reactor.runOnce(0ms), 0);
}

}  // namespace
