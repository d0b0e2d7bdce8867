// The network thread's reactor: the time-out that bounds how long a stop takes, and the
// shutdown call that every connection relies on to report its client lost.

#include "app/CMySocketReactor.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

namespace
{

class CShutdownRecorder
{
public:
    void onShutdown() { ++mShutdowns; }
    int mShutdowns = 0;
};

TEST(SocketReactorTest, StopEndsTheLoopAndSendsEveryWatchedSocketItsShutdownCall)
{
    CMySocketReactor reactor;
    EXPECT_EQ(nullptr, reactor.getApplication());
    EXPECT_EQ(std::chrono::milliseconds(250), CNetworkReactor::kTimeout);

    Poco::Net::ServerSocket first(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::ServerSocket second(Poco::Net::SocketAddress("127.0.0.1", 0));
    CShutdownRecorder one, other;
    reactor.watch(first, {{}, {}, {}, CNetworkReactor::CCallback::to<&CShutdownRecorder::onShutdown>(one), {}});
    reactor.watch(second, {{}, {}, {}, CNetworkReactor::CCallback::to<&CShutdownRecorder::onShutdown>(other), {}});

    Poco::Thread thread;
    thread.start(reactor);
    reactor.stop();
    thread.join();
    EXPECT_EQ(1, one.mShutdowns);
    EXPECT_EQ(1, other.mShutdowns);
    reactor.unwatch(first);
    reactor.unwatch(second);
}

}  // namespace
