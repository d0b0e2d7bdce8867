#include "app/CConnectionAcceptor.h"

#include "app/CMySocketReactor.h"
#include "app/ZandrelServerApp.h"

#include <Poco/NObserver.h>

namespace
{
using AcceptObserver = Poco::NObserver<CConnectionAcceptor, Poco::Net::ReadableNotification>;
}  // namespace

CConnectionAcceptor::CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor)
    : mSocket(socket), mReactor(reactor)
{
    mReactor.addEventHandler(mSocket, AcceptObserver(*this, &CConnectionAcceptor::onAccept));
}

CConnectionAcceptor::~CConnectionAcceptor()
{
    mReactor.removeEventHandler(mSocket, AcceptObserver(*this, &CConnectionAcceptor::onAccept));
}

void CConnectionAcceptor::onAccept(const Poco::AutoPtr<Poco::Net::ReadableNotification>&)
{
    Poco::Net::StreamSocket socket = mSocket.acceptConnection();
    createServiceHandler(socket);
}

CTransportLayer* CConnectionAcceptor::createServiceHandler(Poco::Net::StreamSocket& socket)
{
    // The connection deletes itself when it ends.
    return new CTransportLayer(socket, mReactor, *mReactor.getApplication());
}
