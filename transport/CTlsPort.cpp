/*
 * Starts a self-owning handshake for each accepted socket. Each handshake's deadline goes into one
 * queue. A single delayed reactor call ends the handshakes that are due and re-arms itself while
 * deadlines remain.
 */
#include "transport/CTlsPort.h"

#include "transport/CTlsHandshake.h"

CTlsPort::CTlsPort(const CTlsContext& context, CNetworkReactor& reactor, IServerApplication& app,
                   std::chrono::milliseconds handshakeTimeout)
    : mContext(context), mReactor(reactor), mApp(app), mTimeout(handshakeTimeout)
{
}

CTlsPort::~CTlsPort()
{
    // A pending delayed call must not reach this object after it is destroyed.
    mReactor.cancelAfterTimeout(CNetworkReactor::CCallback::to<&CTlsPort::expire>(*this));
}

void CTlsPort::accept(Poco::Net::StreamSocket& socket)
{
    new CTlsHandshake(socket, *this);  // owns itself from here on
}

std::uint64_t CTlsPort::add(CTlsHandshake& handshake, std::chrono::steady_clock::time_point acceptedAt)
{
    if (mTimeout.count() == 0)
        return 0;
    // With a time-out of 5000 ms, a handshake accepted at t is due at t+5000.
    const std::uint64_t ticket = mDeadlines.add(&handshake, acceptedAt + mTimeout);
    armTimer();
    return ticket;
}

void CTlsPort::armTimer()
{
    if (mTimerArmed)
        return;
    mReactor.callAfterTimeout(CNetworkReactor::CCallback::to<&CTlsPort::expire>(*this));
    mTimerArmed = true;
}

void CTlsPort::expire()
{
    // Cleared first so that the armTimer call below can arm the call again.
    mTimerArmed = false;
    const auto now = std::chrono::steady_clock::now();
    // takeDue removes the entry before expire, so the destructor's remove finds nothing left to
    // cancel.
    while (CTlsHandshake* handshake = mDeadlines.takeDue(now))
        handshake->expire();  // ends it; its ticket is spent already
    if (mDeadlines.next())
        armTimer();
}
