#include "app/CConnectionAcceptor.h"

#include "app/CMySocketReactor.h"
#include "core/CLogger.h"
#include "transport/CTlsPort.h"

#include <Poco/Net/StreamSocketImpl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
bool isOutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// Errors of a pending connection that Linux reports from accept instead of the new socket: that
// connection is gone, and the next one can be taken at once.
bool isLostConnection(int error)
{
    switch (error)
    {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}
}  // namespace

int CConnectionAcceptor::largestBacklog()
{
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (file >> backlog && backlog > 0)
        return backlog;
    return SOMAXCONN;
}

CConnectionAcceptor::CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor, CTlsPort* tls)
    : mSocket(socket), mReactor(reactor), mTls(tls)
{
    // A readiness that finds nothing to accept (the client gave up, or the notice was stale)
    // must not block the network thread in accept.
    mSocket.setBlocking(false);
    CNetworkReactor::CHandlers handlers;
    handlers.onReadable = CNetworkReactor::CCallback::to<&CConnectionAcceptor::onAccept>(*this);
    mReactor.watch(mSocket, handlers);
    openReserve();  // after the last step that can throw: the destructor would not close it
}

CConnectionAcceptor::~CConnectionAcceptor()
{
    mReactor.cancelAfterTimeout(CNetworkReactor::CCallback::to<&CConnectionAcceptor::resume>(*this));
    mReactor.unwatch(mSocket);
    if (mReserve >= 0)
        ::close(mReserve);
}

void CConnectionAcceptor::openReserve()
{
    if (mReserve < 0)
        mReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int CConnectionAcceptor::acceptDescriptor()
{
    return ::accept4(mSocket.impl()->sockfd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void CConnectionAcceptor::onAccept()
{
    // Failed attempts count too: a stream of aborted connections must not hold the loop either.
    for (std::size_t attempt = 0; attempt < kAcceptsPerPass; ++attempt)
    {
        const int fd = acceptDescriptor();
        if (fd < 0)
        {
            if (handleFailure(errno))
                continue;
            return;
        }
        mFailures.ended();
        // A reserve lost to another thread is taken again as soon as a descriptor is free.
        openReserve();
        Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(fd));
        if (mLimits && mLimits->settings().mConnectionsPerAddress > 0
            && !mLimits->admits(CConnectionLimits::addressOf(socket)))
            continue;  // the socket closes as it goes
        createServiceHandler(socket);
    }
}

bool CConnectionAcceptor::handleFailure(int error)
{
    if (error == EINTR)
        return true;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return false;  // nothing pending any more
    if (error == ECONNABORTED)
        return true;  // the client gave up while it waited: routine in a storm, nothing to report
    if (isLostConnection(error))
    {
        report(error, "The next client is taken.");
        return true;
    }
    if (isOutOfDescriptors(error))
    {
        report(error, "New clients are turned away until descriptors are free again.");
        const int shed = shedPendingConnection();
        if (shed == 0 || isLostConnection(shed))
            return true;
        if (shed == EAGAIN || shed == EWOULDBLOCK)
            return false;
    }
    else
        report(error, "New clients wait until the next try.");
    pause();
    return false;
}

void CConnectionAcceptor::report(int error, const char* consequence)
{
    if (!mFailures.failed(CFailureRun::Clock::now(), error))
        return;
    mReactor.logWarning(
        CLogger::format("Zandrel Server: Cannot accept a connection: %s. %s", std::strerror(error), consequence));
}

int CConnectionAcceptor::shedPendingConnection()
{
    openReserve();  // a descriptor may have come free since the reserve was lost
    if (mReserve < 0)
        return EMFILE;
    ::close(mReserve);
    mReserve = -1;
    const int fd = acceptDescriptor();
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    openReserve();
    return error;
}

void CConnectionAcceptor::pause()
{
    if (mPaused)
        return;
    mReactor.watchReadable(mSocket, false);
    mPaused = true;
    mReactor.callAfterTimeout(CNetworkReactor::CCallback::to<&CConnectionAcceptor::resume>(*this));
}

void CConnectionAcceptor::resume()
{
    mPaused = false;
    // What is pending now makes the listening socket ready in the next pass.
    mReactor.watchReadable(mSocket, true);
}

void CConnectionAcceptor::createServiceHandler(Poco::Net::StreamSocket& socket)
{
    // The connection (the handshake) deletes itself when it ends.
    if (mTls)
        mTls->accept(socket);
    else
        new CTransportLayer(socket, mReactor, *mReactor.getApplication(), nullptr, mLimits);
}
