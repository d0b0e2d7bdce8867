#include "app/CConnectionAcceptor.h"

#include "app/CMySocketReactor.h"
#include "app/ZandrelServerApp.h"
#include "core/CLogger.h"

#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/NObserver.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using AcceptObserver = Poco::NObserver<CConnectionAcceptor, Poco::Net::ReadableNotification>;

bool isOutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}
}  // namespace

CConnectionAcceptor::CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor)
    : mSocket(socket), mReactor(reactor)
{
    // A readiness that finds nothing to accept (the client gave up, or the notice was stale)
    // must not block the network thread in accept.
    mSocket.setBlocking(false);
    openReserve();
    mReactor.addEventHandler(mSocket, AcceptObserver(*this, &CConnectionAcceptor::onAccept));
}

CConnectionAcceptor::~CConnectionAcceptor()
{
    mReactor.removeEventHandler(mSocket, AcceptObserver(*this, &CConnectionAcceptor::onAccept));
    if (mReserve >= 0)
        ::close(mReserve);
}

void CConnectionAcceptor::openReserve()
{
    if (mReserve < 0)
        mReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void CConnectionAcceptor::onAccept(const Poco::AutoPtr<Poco::Net::ReadableNotification>&)
{
    int fd = -1;
    do
        fd = ::accept(mSocket.impl()->sockfd(), nullptr, nullptr);
    while (fd < 0 && errno == EINTR);

    if (fd >= 0)
    {
        mExhausted = false;
        // A reserve lost to another thread is taken again as soon as a descriptor is free.
        openReserve();
        Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(fd));
        createServiceHandler(socket);
        return;
    }

    const int error = errno;
    if (!isOutOfDescriptors(error))
        return;  // nothing pending any more, or a passing network error

    if (!mExhausted)
    {
        mExhausted = true;
        CLogger& log = mReactor.getApplication()->getLogger();
        LogSeparatorGuard guard(log);
        try
        {
            log.warning(CLogger::format(
                "Zandrel Server: Cannot accept a connection: %s. New clients are turned away until "
                "descriptors are free again.", std::strerror(error)));
        }
        catch (...)
        {
            // A failing log channel must not stop the acceptor from turning the client away.
        }
    }
    shedPendingConnection();
}

void CConnectionAcceptor::shedPendingConnection()
{
    openReserve();  // a descriptor may have come free since the reserve was lost
    if (mReserve < 0)
    {
        // No descriptor to spare: the connection stays pending. A short pause keeps this from
        // spinning until a connection ends and frees one.
        ::usleep(10000);
        return;
    }
    ::close(mReserve);
    mReserve = -1;
    const int fd = ::accept(mSocket.impl()->sockfd(), nullptr, nullptr);
    if (fd >= 0)
        ::close(fd);
    openReserve();
}

CTransportLayer* CConnectionAcceptor::createServiceHandler(Poco::Net::StreamSocket& socket)
{
    // The connection deletes itself when it ends.
    return new CTransportLayer(socket, mReactor, *mReactor.getApplication());
}
