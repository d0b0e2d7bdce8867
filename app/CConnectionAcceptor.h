#pragma once

#include "transport/CTransportLayer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/SocketAcceptor.h>
#include <Poco/Net/SocketNotification.h>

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
// Created and destroyed on the main thread: registers with the reactor when constructed and
// unregisters when destroyed. onReadable runs on the network thread.
class CConnectionAcceptor : public Poco::Net::SocketAcceptor<CTransportLayer>
{
public:
    // The reactor's application link must be set already; neither argument is owned.
    CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor);
    ~CConnectionAcceptor() override;
    CConnectionAcceptor(const CConnectionAcceptor&) = delete;
    CConnectionAcceptor& operator=(const CConnectionAcceptor&) = delete;

    // The listening socket is readable: accepts one connection. Nothing escapes to the reactor
    // for a connection that could not be accepted.
    void onReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification);

protected:
    CTransportLayer* createServiceHandler(Poco::Net::StreamSocket& socket) override;

private:
    // Turns away the pending connection with the reserve descriptor's help.
    void shedPendingConnection();
    void openReserve();

    Poco::Net::ServerSocket mListener;
    CMySocketReactor& mReactor;
    int mReserve = -1;
    bool mExhausted = false;  // a warning was logged; no other until an accept succeeds
};
