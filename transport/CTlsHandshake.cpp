/*
 * Runs one TLS server handshake per accepted socket. The reactor's readable and writable notices
 * call advance, which moves the handshake on as far as the socket allows. On success, succeed
 * hands the socket and the SSL object to a new CTransportLayer. On failure, or when the time-out,
 * a socket error or shutdown ends it, fail logs the reason. Either way the object deletes itself,
 * and its destructor takes the deadline and the reactor watch away.
 */
#include "transport/CTlsHandshake.h"

#include "core/CLogger.h"
#include "session/IServerApplication.h"
#include "transport/CTlsContext.h"
#include "transport/CTlsStream.h"
#include "transport/CTransportLayer.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <memory>

CTlsHandshake::CTlsHandshake(Poco::Net::StreamSocket& socket, CTlsPort& port)
    : mSocket(socket), mPort(port), mPeerAddress(CTransportLayer::peerText(socket)),
      mSsl(port.mContext.newSession(socket.impl()->sockfd())),
      mAcceptedAt(std::chrono::steady_clock::now())
{
    // Until this block succeeds nothing owns mSsl but this constructor, so a throwing watch must
    // free it here.
    try
    {
        mSocket.setBlocking(false);
        mPort.mReactor.watch(mSocket, {CNetworkReactor::CCallback::to<&CTlsHandshake::onReadable>(*this),
                                       CNetworkReactor::CCallback::to<&CTlsHandshake::onWritable>(*this),
                                       CNetworkReactor::CCallback::to<&CTlsHandshake::onError>(*this),
                                       CNetworkReactor::CCallback::to<&CTlsHandshake::onShutdown>(*this), {}},
                             CNetworkReactor::tWatch::Newcomer);
    }
    catch (...)
    {
        SSL_free(mSsl);
        throw;
    }
    // The deadline and the address count are taken only once the watch stands.
    mTicket = mPort.add(*this, mAcceptedAt);
    if (mPort.mLimits)
        mCounted.count(*mPort.mLimits, CConnectionLimits::addressOf(mSocket));
}

CTlsHandshake::~CTlsHandshake()
{
    // The ticket is 0 when the port has no time-out.
    mPort.remove(mTicket);
    mPort.mReactor.unwatch(mSocket);
    // mSsl is null once succeed has handed it over.
    if (mSsl)
        SSL_free(mSsl);
}

void CTlsHandshake::onReadable()
{
    LogSeparatorGuard guard(mPort.mApp.getLogger());
    advance();
}

void CTlsHandshake::onWritable()
{
    LogSeparatorGuard guard(mPort.mApp.getLogger());
    advance();
}

void CTlsHandshake::onError()
{
    LogSeparatorGuard guard(mPort.mApp.getLogger());
    int error = 0;
    try
    {
        error = mSocket.impl()->socketError();
    }
    catch (const Poco::Exception&)
    {
        // The reason is unknown; the connection ends all the same.
    }
    // An error code of 0, or one that could not be read, is logged as a plain "socket error".
    fail(error != 0 ? std::strerror(error) : "socket error");
}

void CTlsHandshake::onShutdown()
{
    LogSeparatorGuard guard(mPort.mApp.getLogger());
    fail("the server shuts down");
}

void CTlsHandshake::expire()
{
    LogSeparatorGuard guard(mPort.mApp.getLogger());
    fail(CLogger::format("not done within %lld ms", static_cast<long long>(mPort.mTimeout.count())));
}

void CTlsHandshake::advance()
{
    // Old queue entries and a stale errno would otherwise be taken for this call's failure.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(mSsl);
    if (result == 1)
    {
        succeed();
        return;
    }
    const int error = SSL_get_error(mSsl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
    {
        const bool wantWrite = error == SSL_ERROR_WANT_WRITE;
        // Writability is watched only while OpenSSL waits to write, so an idle writable socket
        // does not wake the reactor again and again.
        if (wantWrite != mWatchingWritable)
        {
            mPort.mReactor.watchWritable(mSocket, wantWrite);
            mWatchingWritable = wantWrite;
        }
        return;
    }
    // SSL_ERROR_SYSCALL with errno still 0 means the peer closed the connection without an alert.
    if (error == SSL_ERROR_SYSCALL && errno != 0)
        fail(std::strerror(errno));
    else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
        fail("the client closed the connection");
    else
        fail(CTlsContext::lastError());
}

void CTlsHandshake::succeed()
{
    // Everything needed afterwards is copied out before delete this frees the members.
    Poco::Net::StreamSocket socket = mSocket;
    CNetworkReactor& reactor = mPort.mReactor;
    IServerApplication& app = mPort.mApp;
    std::unique_ptr<IByteStream> stream(new CTlsStream(mSsl));
    // Nulling mSsl keeps the destructor from freeing the object that the stream now holds.
    mSsl = nullptr;
    // Records that came with the client's last handshake message are not reported again.
    const bool buffered = stream->hasBuffered();
    CConnectionLimits* limits = mPort.mLimits;
    const auto acceptedAt = mAcceptedAt;
    // The destructor unwatches the socket and cancels the deadline before the new connection
    // watches it again.
    delete this;
    CTransportLayer* connection = new CTransportLayer(socket, reactor, app, std::move(stream), limits, acceptedAt);
    // Bytes that OpenSSL has already read raise no further readable notice, so they are handed
    // over at once.
    if (buffered)
        connection->onReadable();
}

void CTlsHandshake::fail(const std::string& reason)
{
    try
    {
        mPort.mApp.getLogger().information(
            CLogger::format("TLS handshake with %s failed: %s.", mPeerAddress.c_str(), reason.c_str()));
    }
    catch (...)
    {
        // A failing log channel must not leave the connection open.
    }
    // Nothing may touch a member after this line.
    delete this;  // the socket closes with the last handle on it
}
