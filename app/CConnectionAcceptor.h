#pragma once

#include "transport/CTransportLayer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/StreamSocket.h>

class CMySocketReactor;

// Accepts the listening socket's connections on the network thread and gives each one its own
// CTransportLayer, which owns itself from then on. The connection is handed the application
// that the reactor links to (and through it finds the session and the logger).
//
// Created and destroyed on the main thread while the reactor does not run: registers with the
// reactor when constructed and unregisters when destroyed.
class CConnectionAcceptor
{
public:
    // The reactor's application link must be set already; neither argument is owned.
    CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor);
    virtual ~CConnectionAcceptor();
    CConnectionAcceptor(const CConnectionAcceptor&) = delete;
    CConnectionAcceptor& operator=(const CConnectionAcceptor&) = delete;

    // The reactor's readable notice of the listening socket: accepts one connection. The socket
    // library's exception passes to the reactor.
    void onAccept(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification);

protected:
    virtual CTransportLayer* createServiceHandler(Poco::Net::StreamSocket& socket);

private:
    Poco::Net::ServerSocket mSocket;
    CMySocketReactor& mReactor;
};
