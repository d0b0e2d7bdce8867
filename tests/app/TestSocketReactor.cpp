// The network thread's reactor: the select time-out that bounds how long a stop takes, and the
// shutdown notice that every connection relies on to report its client lost.

#include "app/CMySocketReactor.h"

#include <Poco/NObserver.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

namespace
{

class CShutdownRecorder
{
public:
    void onShutdown(const Poco::AutoPtr<Poco::Net::ShutdownNotification>&) { ++mShutdowns; }
    int mShutdowns = 0;
};

TEST(SocketReactorTest, StopEndsTheLoopAndSendsEveryHandlerItsShutdownNotice)
{
    CMySocketReactor reactor;
    EXPECT_EQ(nullptr, reactor.getApplication());
    EXPECT_EQ(Poco::Timespan(0, 250000), reactor.getTimeout());

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    CShutdownRecorder recorder;
    const Poco::NObserver<CShutdownRecorder, Poco::Net::ShutdownNotification> observer(
        recorder, &CShutdownRecorder::onShutdown);
    reactor.addEventHandler(socket, observer);

    Poco::Thread thread;
    thread.start(reactor);
    reactor.stop();
    thread.join();
    EXPECT_EQ(1, recorder.mShutdowns);
}

}  // namespace
