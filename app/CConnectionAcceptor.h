#pragma once

#include "core/CFailureRun.h"
#include "transport/CTransportLayer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <cstddef>

class CMySocketReactor;
class CTlsPort;

// Accepts the listening socket's connections on the network thread and gives each one its own
// CTransportLayer, which owns itself from then on; on a TLS port, each one goes through its TLS
// handshake first (CTlsPort). The connection is handed the application
// that the reactor links to (and through it finds the session and the logger).
//
// Reconnect storms: each readiness notice makes up to kAcceptsPerPass accepts, so that a
// scene's clients coming back at once are in within a few passes, while a flood cannot hold the
// network thread for long: the listening socket stays ready and the rest follow in the next
// passes. Listen with largestBacklog() so that the kernel keeps them meanwhile.
//
// Failures of accept, each logged with the system's text once per episode (a run of the same
// failure; the next accept that succeeds ends it):
// - Out of descriptors (EMFILE, ENFILE): the connection stays pending, so the listening socket
//   stays readable and the reactor would call again at once, for ever. The acceptor therefore
//   holds one reserve descriptor: it closes it, accepts the pending connection, closes that at
//   once and opens the reserve again. Clients that come while the descriptors are used up are
//   turned away one by one instead of waiting in a queue that never moves, and the connections
//   that exist are served as before. Should the reserve be gone (another thread took its
//   descriptor), the acceptor stops watching the listening socket and looks again one reactor
//   time-out later.
// - Any other failure that leaves the connection pending (ENOBUFS, ENOMEM, ...): the same pause.
// - A connection that failed before it was taken: the next is taken at once. ECONNABORTED (the
//   client gave up, routine in a storm) is not logged; the network errors that Linux passes on
//   from a pending connection (EPROTO, ENETUNREACH, ...) are.
// The network thread never sleeps, and never spins on a failing accept.
//
// Created and destroyed on the main thread while the reactor does not run: watches the
// listening socket when constructed and stops when destroyed. onAccept and the pause run on the
// network thread.
class CConnectionAcceptor
{
public:
    static constexpr std::size_t kAcceptsPerPass = 1000;

    // The backlog to listen with: the system's largest (net.core.somaxconn), or SOMAXCONN when
    // that cannot be read.
    static int largestBacklog();

    // The reactor's application link must be set already; no argument is owned. With a TLS
    // port, accepted connections go to it. Throws what CNetworkReactor::watch throws when the
    // reactor cannot watch the socket.
    CConnectionAcceptor(Poco::Net::ServerSocket& socket, CMySocketReactor& reactor, CTlsPort* tls = nullptr);
    virtual ~CConnectionAcceptor();
    CConnectionAcceptor(const CConnectionAcceptor&) = delete;
    CConnectionAcceptor& operator=(const CConnectionAcceptor&) = delete;

    // Limits for the connections made from now on (not owned, may be null): a connection from
    // an address that has its number already is closed at once.
    void setLimits(CConnectionLimits* limits) { mLimits = limits; }

    // The reactor's readable call for the listening socket: accepts what is pending, in up to
    // kAcceptsPerPass attempts. Failures of accept stay here (see above). What creating a connection
    // throws (createServiceHandler) escapes to the reactor, which logs it; the accepted socket is
    // closed then, and the connections still pending are taken in the next pass.
    void onAccept();

protected:
    // One accept4 on the listening socket, non-blocking and close-on-exec: the new descriptor,
    // or -1 with errno set. A seam for tests that make accept fail.
    virtual int acceptDescriptor();
    // Creates the connection (or its TLS handshake) for an accepted socket. Throws what their
    // constructors throw.
    virtual void createServiceHandler(Poco::Net::StreamSocket& socket);

private:
    // What to do after a failed accept; false ends this notice's accepting.
    bool handleFailure(int error);
    // Turns away the pending connection with the reserve descriptor's help: 0, or the error of
    // that accept (EMFILE when there is no reserve to spare).
    int shedPendingConnection();
    void openReserve();
    // Logs the failure, unless it continues the episode that is logged already.
    void report(int error, const char* consequence);
    // Stops watching the listening socket until the reactor's next time-out.
    void pause();
    void resume();

    Poco::Net::ServerSocket mSocket;
    CMySocketReactor& mReactor;
    CTlsPort* mTls;
    int mReserve = -1;
    CFailureRun mFailures;  // ended by the next accept that succeeds
    bool mPaused = false;
    CConnectionLimits* mLimits = nullptr;
};
