// The acceptor on a real listening socket, with accept failures injected: what it accepts per
// notice, what each failure logs, and that a failure which leaves the connection pending pauses
// the listening socket until the reactor's next time-out instead of spinning or sleeping.

#include "app/CConnectionAcceptor.h"
#include "app/CMySocketReactor.h"

#include "core/CLogger.h"
#include "session/IServerApplication.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace
{
using namespace std::chrono_literals;

constexpr auto kGenerous = 5s;

class CRecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { mTexts.push_back(message.getText()); }
    std::vector<std::string> mTexts;
};

class CLogApplication final : public IServerApplication
{
public:
    CLogApplication() : mPocoLogger(Poco::Logger::get("ConnectionAcceptorTest")), mLogger(mPocoLogger)
    {
        mPocoLogger.setChannel(mChannel);
        mPocoLogger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~CLogApplication() { mPocoLogger.setChannel(nullptr); }

    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return nullptr; }

    Poco::AutoPtr<CRecordingChannel> mChannel{new CRecordingChannel};

private:
    Poco::Logger& mPocoLogger;
    CLogger mLogger;
};

// Fails the accepts it is told to, in turn, and keeps the sockets it accepts instead of making
// connections of them.
class CScriptedAcceptor : public CConnectionAcceptor
{
public:
    using CConnectionAcceptor::CConnectionAcceptor;

    std::deque<int> mErrors;  // errno of the next accepts to fail
    int mAccepts = 0;
    bool mThrow = false;
    std::vector<Poco::Net::StreamSocket> mAccepted;

protected:
    int acceptDescriptor() override
    {
        ++mAccepts;
        if (mErrors.empty())
            return CConnectionAcceptor::acceptDescriptor();
        errno = mErrors.front();
        mErrors.pop_front();
        return -1;
    }

    void createServiceHandler(Poco::Net::StreamSocket& socket) override
    {
        if (mThrow)
        {
            mThrow = false;
            throw std::runtime_error("no connection today");
        }
        mAccepted.push_back(socket);
    }
};

class ConnectionAcceptorTest : public ::testing::Test
{
protected:
    ConnectionAcceptorTest() { mReactor.setLogSource(&mApp); }

    void connectClients(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            mClients.emplace_back(mServer.address());
        ASSERT_TRUE(mServer.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ));
    }

    // Passes until the acceptor has this many sockets, or a generous time is up.
    bool passUntilAccepted(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (mAcceptor.mAccepted.size() < count && std::chrono::steady_clock::now() < deadline)
            mReactor.runOnce(CNetworkReactor::kTimeout);
        return mAcceptor.mAccepted.size() == count;
    }

    CLogApplication mApp;
    CMySocketReactor mReactor;
    Poco::Net::ServerSocket mServer{Poco::Net::SocketAddress("127.0.0.1", 0), CConnectionAcceptor::largestBacklog()};
    CScriptedAcceptor mAcceptor{mServer, mReactor};
    std::vector<Poco::Net::StreamSocket> mClients;
};

TEST_F(ConnectionAcceptorTest, OneNoticeTakesEveryPendingConnectionNonBlockingAndCloseOnExec)
{
    EXPECT_GT(CConnectionAcceptor::largestBacklog(), 64);
    connectClients(50);
    mReactor.runOnce(kGenerous);
    ASSERT_EQ(mAcceptor.mAccepted.size(), 50u);
    EXPECT_EQ(mAcceptor.mAccepts, 51);  // the last finds nothing pending
    for (const Poco::Net::StreamSocket& socket : mAcceptor.mAccepted)
    {
        const int fd = socket.impl()->sockfd();
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(mApp.mChannel->mTexts.empty());
}

TEST_F(ConnectionAcceptorTest, ANoticeMakesABoundedNumberOfAttempts)
{
    mAcceptor.mErrors.assign(3 * CConnectionAcceptor::kAcceptsPerPass, ECONNABORTED);
    connectClients(1);
    mReactor.runOnce(kGenerous);
    EXPECT_EQ(mAcceptor.mAccepts, static_cast<int>(CConnectionAcceptor::kAcceptsPerPass));
    // The listening socket is still ready: the next passes go on where this one stopped.
    mAcceptor.mErrors.clear();
    EXPECT_TRUE(passUntilAccepted(1));
}

struct CFailureCase
{
    const char* name;
    std::vector<int> errors;    // the failing accepts, then the real ones
    std::string line;           // the warning, empty for none
    bool pauses;                // the listening socket rests until the next time-out
    std::size_t keptClients;    // of two clients, those accepted in the end (one may be turned away)
};

class AcceptFailureTest : public ConnectionAcceptorTest, public ::testing::WithParamInterface<CFailureCase>
{
};

TEST_P(AcceptFailureTest, IsLoggedOncePerEpisodeAndNeverSpins)
{
    const CFailureCase& failure = GetParam();
    for (int error : failure.errors)
        mAcceptor.mErrors.push_back(error);
    connectClients(2);
    mReactor.runOnce(kGenerous);

    if (failure.pauses)
    {
        // Pending clients make no notice while the listening socket rests.
        EXPECT_TRUE(mAcceptor.mAccepted.empty());
        const int accepts = mAcceptor.mAccepts;
        mReactor.runOnce(0ms);
        EXPECT_EQ(mAcceptor.mAccepts, accepts);
    }
    EXPECT_TRUE(passUntilAccepted(failure.keptClients));

    std::vector<std::string> expected;
    if (!failure.line.empty())
        expected = {"Zandrel Server: Cannot accept a connection: " + failure.line, "--"};
    EXPECT_EQ(mApp.mChannel->mTexts, expected);

    // After a success, the same failure is a new episode with a line of its own.
    mApp.mChannel->mTexts.clear();
    for (int error : failure.errors)
        mAcceptor.mErrors.push_back(error);
    connectClients(2);
    EXPECT_TRUE(passUntilAccepted(failure.keptClients * 2));
    EXPECT_EQ(mApp.mChannel->mTexts, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AcceptFailureTest,
    ::testing::Values(
        CFailureCase{"NoBufferSpace", {ENOBUFS, ENOBUFS},
                     "No buffer space available. New clients wait until the next try.", true, 2},
        CFailureCase{"NoMemory", {ENOMEM}, "Cannot allocate memory. New clients wait until the next try.", true, 2},
        // The client gave up: not the server's failure, and the next one is taken at once.
        CFailureCase{"Aborted", {ECONNABORTED}, "", false, 2},
        CFailureCase{"LostConnection", {EPROTO, EPROTO}, "Protocol error. The next client is taken.", false, 2},
        // The reserve descriptor lets the first pending client in only to turn it away.
        CFailureCase{"OutOfDescriptors", {EMFILE},
                     "Too many open files. New clients are turned away until descriptors are free again.", false, 1},
        // The reserve does not help (another thread took the descriptor): rest, then try again.
        CFailureCase{"OutOfDescriptorsWithoutReserve", {EMFILE, EMFILE},
                     "Too many open files. New clients are turned away until descriptors are free again.", true, 2}),
    [](const ::testing::TestParamInfo<CFailureCase>& param) { return std::string(param.param.name); });

TEST_F(ConnectionAcceptorTest, AConnectionThatCannotBeCreatedIsLoggedByTheReactorAndTheNextIsServed)
{
    mAcceptor.mThrow = true;
    connectClients(2);
    mReactor.runOnce(kGenerous);
    ASSERT_EQ(mApp.mChannel->mTexts.size(), 2u);
    EXPECT_EQ(mApp.mChannel->mTexts[0], "Zandrel Server: Exception in a network handler: no connection today");
    EXPECT_TRUE(passUntilAccepted(1));
    // The failed connection's socket was closed: its client sees the end.
    bool closedOne = false;
    for (Poco::Net::StreamSocket& client : mClients)
    {
        client.setReceiveTimeout(Poco::Timespan(0, 200000));
        char byte = 0;
        try
        {
            closedOne = closedOne || client.receiveBytes(&byte, 1) == 0;
        }
        catch (const Poco::TimeoutException&)
        {
        }
    }
    EXPECT_TRUE(closedOne);
}

}  // namespace
