#include "transport/CTlsPort.h"

#include "transport/CTlsHandshake.h"

CTlsPort::CTlsPort(const CTlsContext& context, CNetworkReactor& reactor, IServerApplication& app,
                   std::chrono::milliseconds handshakeTimeout)
    : mContext(context), mReactor(reactor), mApp(app), mTimeout(handshakeTimeout)
{
}

CTlsPort::~CTlsPort()
{
    mReactor.cancelAfterTimeout(CNetworkReactor::CCallback::to<&CTlsPort::expire>(*this));
}

void CTlsPort::accept(Poco::Net::StreamSocket& socket)
{
    new CTlsHandshake(socket, *this);  // owns itself from here on
}

CTlsPort::CPending::iterator CTlsPort::add(CTlsHandshake& handshake)
{
    mPending.push_back(&handshake);
    armTimer();
    return std::prev(mPending.end());
}

void CTlsPort::remove(CPending::iterator position) { mPending.erase(position); }

void CTlsPort::armTimer()
{
    if (mTimerArmed || mTimeout.count() == 0)
        return;
    mReactor.callAfterTimeout(CNetworkReactor::CCallback::to<&CTlsPort::expire>(*this));
    mTimerArmed = true;
}

void CTlsPort::expire()
{
    mTimerArmed = false;
    const auto now = std::chrono::steady_clock::now();
    while (!mPending.empty() && mPending.front()->deadline() <= now)
        mPending.front()->expire();  // takes itself out
    if (!mPending.empty())
        armTimer();
}
