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
// Running out of descriptors: an accept that fails for want of a descriptor (EMFILE, ENFILE)
// leaves the connection pending, so the listening socket stays readable and the reactor would
// call again at once, for ever. The acceptor therefore holds one reserve descriptor: it closes
// it, accepts the pending connection, closes that at once and opens the reserve again. Clients
// that come while the descriptors are used up are turned away one by one instead of waiting in
// a queue that never moves, and the connections that exist are served as before. Should another
// thread take the reserve's descriptor in between, each readiness without one waits 10 ms
// instead, until a descriptor comes free. The first failure after a successful accept logs one
// warning; the episode ends with the next accept that succeeds.
//
// Created and destroyed on the main thread while the reactor does not run: registers with the
// reactor when constructed and unregisters when destroyed. onAccept runs on the network thread.
class CConnectionAcceptor
{
public:
    // The reactor's application link must be set already; neither argument is owned.
    CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor);
    virtual ~CConnectionAcceptor();
    CConnectionAcceptor(const CConnectionAcceptor&) = delete;
    CConnectionAcceptor& operator=(const CConnectionAcceptor&) = delete;

    // The reactor's readable notice of the listening socket: accepts one connection. Nothing
    // escapes to the reactor for a connection that could not be accepted.
    void onAccept(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification);

protected:
    virtual CTransportLayer* createServiceHandler(Poco::Net::StreamSocket& socket);

private:
    // Turns away the pending connection with the reserve descriptor's help.
    void shedPendingConnection();
    void openReserve();

    Poco::Net::ServerSocket mSocket;
    CMySocketReactor& mReactor;
    int mReserve = -1;
    bool mExhausted = false;  // a warning was logged; no other until an accept succeeds
};
