/*
 * Enforces the per-address connection count, the hello and login deadlines and the per-connection
 * packet rate. A connection's CMember joins once: its address's count goes up through
 * CAddressCount, and it gets entries in the two deadline queues. A member whose token bucket is
 * empty waits in mTokenWaits, keyed by when its next token is due. schedule keeps one reactor call
 * pending for the earliest of all these times; onTimer handles everything due, then schedules
 * again. A member's destructor calls leave, which removes its deadlines, its token wait and its
 * count.
 */
#include "transport/CConnectionLimits.h"

#include "core/CLogger.h"

#include <algorithm>

CConnectionLimits::CConnectionLimits(CNetworkReactor& reactor, const Settings& settings)
    : mReactor(reactor), mSettings(settings)
{
}

CConnectionLimits::~CConnectionLimits()
{
    // A reactor call is pending only while mScheduled is set, so the call is cancelled only then.
    if (mScheduled)
        mReactor.cancelAfterTimeout(CNetworkReactor::CCallback::to<&CConnectionLimits::onTimer>(*this));
}

bool CConnectionLimits::admits(const std::string& address)
{
    // With a limit of 0, or an empty address (addressOf gives one when the peer is gone), nothing
    // is refused.
    if (mSettings.mConnectionsPerAddress == 0 || address.empty())
        return true;
    const auto found = mAddresses.find(address);
    if (found == mAddresses.end() || found->second.mCount < mSettings.mConnectionsPerAddress)
        return true;
    // mRefusing keeps the warning to one per episode. With a limit of 3, the fourth and fifth
    // attempts log once; after one of the three connections closes, release clears the flag, so a
    // later refusal logs again.
    if (!found->second.mRefusing)
    {
        found->second.mRefusing = true;
        mReactor.logWarning(CLogger::format(
            "Zandrel Server: Connections from %s refused: it has %u open, the most allowed from one address.",
            address.c_str(), found->second.mCount));
    }
    return false;
}

std::string CConnectionLimits::addressOf(const Poco::Net::StreamSocket& socket)
{
    try
    {
        return socket.peerAddress().host().toString();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

unsigned CConnectionLimits::connectionsFrom(const std::string& address) const
{
    const auto found = mAddresses.find(address);
    return found == mAddresses.end() ? 0 : found->second.mCount;
}

void CConnectionLimits::leave(CMember& member)
{
    mHello.cancel(member.mHelloTicket);
    mLogin.cancel(member.mLoginTicket);
    stopWaiting(member);
    member.mCounted.release();
    // The reactor's call stays as it is: finding nothing due then costs one look.
}

void CConnectionLimits::CAddressCount::count(CConnectionLimits& limits, const std::string& address)
{
    // Without a per-address limit nothing is counted, and mLimits stays null, so release has
    // nothing to undo.
    if (mLimits || limits.mSettings.mConnectionsPerAddress == 0)
        return;
    ++limits.mAddresses[address].mCount;
    mLimits = &limits;
    mAddress = address;
}

void CConnectionLimits::CAddressCount::release() noexcept
{
    if (!mLimits)
        return;
    const auto found = mLimits->mAddresses.find(mAddress);
    if (found != mLimits->mAddresses.end())
    {
        CAddress& address = found->second;
        // The entry is erased at zero, so the map only holds addresses with open connections.
        if (--address.mCount == 0)
            mLimits->mAddresses.erase(found);
        else if (address.mCount < mLimits->mSettings.mConnectionsPerAddress)
            address.mRefusing = false;
    }
    mLimits = nullptr;
}

void CConnectionLimits::waitForToken(CMember& member, Clock::time_point when)
{
    stopWaiting(member);
    // Several members may wait for the same instant. The iterator kept in the member lets
    // stopWaiting erase its entry directly, and the earlier stopWaiting keeps a member from being
    // in the map twice.
    member.mWaiting = mTokenWaits.emplace(when, &member);
    member.mIsWaiting = true;
    schedule();
}

void CConnectionLimits::stopWaiting(CMember& member)
{
    if (!member.mIsWaiting)
        return;
    mTokenWaits.erase(member.mWaiting);
    member.mIsWaiting = false;
}

void CConnectionLimits::schedule()
{
    std::optional<Clock::time_point> earliest;
    const auto consider = [&earliest](std::optional<Clock::time_point> due) {
        if (due && (!earliest || *due < *earliest))
            earliest = due;
    };
    consider(mHello.next());
    consider(mLogin.next());
    if (!mTokenWaits.empty())
        consider(mTokenWaits.begin()->first);
    // With a call pending at 5 s, a new earliest of 8 s keeps that call, while a new earliest of 3
    // s cancels it and asks for 3 s.
    if (!earliest || (mScheduled && mScheduledAt <= *earliest))
        return;  // the call asked for comes first; it schedules the next one
    const auto call = CNetworkReactor::CCallback::to<&CConnectionLimits::onTimer>(*this);
    if (mScheduled)
        mReactor.cancelAfterTimeout(call);
    mReactor.callAt(*earliest, call);
    mScheduled = true;
    mScheduledAt = *earliest;
}

void CConnectionLimits::onTimer()
{
    // The flag is cleared first, so the schedule at the end asks the reactor again.
    mScheduled = false;
    const Clock::time_point now = Clock::now();
    // Each owner is taken out before it is told: telling it may end its connection, which
    // leaves the limits and changes these lists.
    while (CMember* member = mHello.takeDue(now))
    {
        member->mHelloTicket = 0;
        member->mClient->onHelloTimeout();
    }
    while (CMember* member = mLogin.takeDue(now))
    {
        member->mLoginTicket = 0;
        member->mClient->onLoginTimeout();
    }
    // begin() is read again on each turn, because onTokensBack may end connections and erase other
    // entries.
    while (!mTokenWaits.empty() && mTokenWaits.begin()->first <= now)
    {
        CMember* member = mTokenWaits.begin()->second;
        stopWaiting(*member);
        member->mClient->onTokensBack();
    }
    schedule();
}

// ---------------------------------------------------------------------------------------------
// CMember

CConnectionLimits::CMember::~CMember()
{
    if (mLimits)
        mLimits->leave(*this);
}

void CConnectionLimits::CMember::join(CConnectionLimits& limits, IClient& client, const std::string& address,
                                      Clock::time_point acceptedAt)
{
    if (mLimits)
        return;
    const Settings& settings = limits.mSettings;
    const Clock::time_point now = acceptedAt == Clock::time_point() ? Clock::now() : acceptedAt;
    mCounted.count(limits, address);
    mLimits = &limits;
    mClient = &client;
    mBucket = CTokenBucket(settings.mPacketsPerSecond, settings.mPacketBurst, now);
    // A zero time-out adds no deadline and leaves the ticket at 0, so firstPacket cancels nothing.
    if (settings.mHelloTimeout.count() > 0)
        mHelloTicket = limits.mHello.add(this, now + settings.mHelloTimeout);
    if (settings.mLoginTimeout.count() > 0)
        mLoginTicket = limits.mLogin.add(this, now + settings.mLoginTimeout);
    limits.schedule();
}

void CConnectionLimits::CMember::firstPacket()
{
    if (mLimits && mHelloTicket)
    {
        mLimits->mHello.cancel(mHelloTicket);
        mHelloTicket = 0;
    }
}

bool CConnectionLimits::CMember::mayHandlePacket()
{
    if (!mLimits || !mBucket.enabled())
        return true;
    const Clock::time_point now = Clock::now();
    if (mBucket.ready(now))
        return true;
    // The packet is refused, and the member waits in mTokenWaits until its next token is due.
    mLimits->waitForToken(*this, mBucket.nextToken(now));
    return false;
}

// This reads through mLimits, so it is only for a member that has joined.
const CConnectionLimits::Settings& CConnectionLimits::CMember::settings() const { return mLimits->mSettings; }
