#include "app/CConnectionAcceptor.h"

#include "app/CMySocketReactor.h"
#include "app/ZandrelServerApp.h"

#include <Poco/Exception.h>

template <>
CTransportLayer* Poco::Net::SocketAcceptor<CTransportLayer>::createServiceHandler(
    Poco::Net::StreamSocket&)
{
    throw Poco::IllegalStateException("connection acceptor without an application");
}

CConnectionAcceptor::CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor)
    : Poco::Net::SocketAcceptor<CTransportLayer>(socket, reactor), mReactor(reactor)
{
}

CTransportLayer* CConnectionAcceptor::createServiceHandler(Poco::Net::StreamSocket& socket)
{
    // The connection deletes itself when it ends.
    return new CTransportLayer(socket, mReactor, *mReactor.getApplication());
}
