#pragma once

#include "transport/CDeadlineQueue.h"
#include "transport/CNetworkReactor.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>

class CConnectionLimits;
class CTlsContext;
class CTlsHandshake;
class IServerApplication;

// The TLS port's side of accepting: every accepted socket first goes through a TLS handshake
// (CTlsHandshake) inside the network thread's reactor, and only a connection whose handshake
// succeeded becomes a CTransportLayer, which from then on speaks exactly what a plain one does.
//
// Handshakes that take longer than the time-out given here (0: none), counted from the accept,
// are ended (so a client that connects and never says anything holds its descriptor for a
// bounded time): with one time-out for all, accept order is deadline order (CDeadlineQueue), and
// one delayed call of the reactor at a time looks at the oldest.
//
// Created and destroyed on the main thread while the reactor does not run; everything else on
// the network thread. The context, the reactor and the application are not owned and outlive
// this object. Handshakes still under way when the reactor shuts down end with it.
class CTlsPort
{
public:
    CTlsPort(const CTlsContext& context, CNetworkReactor& reactor, IServerApplication& app,
             std::chrono::milliseconds handshakeTimeout);
    ~CTlsPort();
    CTlsPort(const CTlsPort&) = delete;
    CTlsPort& operator=(const CTlsPort&) = delete;

    // Starts the handshake of an accepted socket. Throws what CTlsContext::newSession and the
    // reactor's watch throw; nothing is left behind then.
    void accept(Poco::Net::StreamSocket& socket);

    std::chrono::milliseconds handshakeTimeout() const { return mTimeout; }
    // The limits that connections through this port get once their handshake is done (not
    // owned, may be null); their hello time counts from the accept, the handshake inside it.
    void setLimits(CConnectionLimits* limits) { mLimits = limits; }

private:
    friend class CTlsHandshake;

    // Registers a new handshake's deadline; the ticket that takes it out again (0: no time-out).
    std::uint64_t add(CTlsHandshake& handshake, std::chrono::steady_clock::time_point acceptedAt);
    void remove(std::uint64_t ticket) { mDeadlines.cancel(ticket); }
    // The delayed call: ends the handshakes whose deadline has passed.
    void expire();
    void armTimer();

    const CTlsContext& mContext;
    CNetworkReactor& mReactor;
    IServerApplication& mApp;
    std::chrono::milliseconds mTimeout;
    CDeadlineQueue<CTlsHandshake> mDeadlines;
    bool mTimerArmed = false;
    CConnectionLimits* mLimits = nullptr;
};
