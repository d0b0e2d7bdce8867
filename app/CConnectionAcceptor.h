#pragma once

#include "transport/CTransportLayer.h"

#include <Poco/Net/SocketAcceptor.h>

class CMySocketReactor;

// The base's default handler factory would construct CTransportLayer from the socket and the
// reactor alone, a constructor the connection does not have (it takes the application too).
// Declared here, before any instantiation, so that the default is never compiled; it is never
// called either, since CConnectionAcceptor overrides it.
template <>
CTransportLayer* Poco::Net::SocketAcceptor<CTransportLayer>::createServiceHandler(
    Poco::Net::StreamSocket& socket);

// Accepts the listening socket's connections on the network thread and gives each one its own
// CTransportLayer, which owns itself from then on. The connection is handed the application
// that the reactor links to (and through it finds the session and the logger).
//
// Created and destroyed on the main thread: registers with the reactor when constructed and
// unregisters when destroyed.
class CConnectionAcceptor : public Poco::Net::SocketAcceptor<CTransportLayer>
{
public:
    // The reactor's application link must be set already; neither argument is owned.
    CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor);

protected:
    CTransportLayer* createServiceHandler(Poco::Net::StreamSocket& socket) override;

private:
    CMySocketReactor& mReactor;
};
