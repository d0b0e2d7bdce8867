#include "transport/COutputTrimmer.h"

#include "transport/COutputQueue.h"

#include <algorithm>

COutputTrimmer& COutputTrimmer::forThisThread()
{
    static thread_local COutputTrimmer trimmer;
    return trimmer;
}

void COutputTrimmer::watch(IClient& client, CNetworkReactor& reactor)
{
    keepPulse(&reactor);
    mClients.push_back(&client);
}

void COutputTrimmer::forget(IClient& client, CNetworkReactor& reactor)
{
    const auto found = std::find(mClients.begin(), mClients.end(), &client);
    if (found == mClients.end())
        return;
    if (mChecking)
    {
        *found = nullptr;  // the check in progress steps over it
        return;
    }
    *found = mClients.back();
    mClients.pop_back();
    if (mClients.empty() && mPulseReactor == &reactor)
        keepPulse(nullptr);
}

void COutputTrimmer::queue(CNetworkReactor& reactor)
{
    // A trimmer queued with a reactor that has gone since (one after another in tests) is simply
    // queued with the new one.
    reactor.callAtPassEnd(*this);
    mReactor = &reactor;
    mQueued = true;
}

void COutputTrimmer::onPulse()
{
    CNetworkReactor* reactor = mPulseReactor;
    mPulseReactor = nullptr;  // called once; the check below asks again while clients remain
    if (reactor && !mClients.empty())
    {
        onNotice(*reactor);
        keepPulse(reactor);
    }
}

void COutputTrimmer::onPassEnd()
{
    mQueued = false;
    mChecking = true;
    // Clients added by the checks themselves wait for the next pass.
    const std::size_t count = mClients.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        IClient* client = mClients[i];
        if (client && client->trimOutput())
            mClients[kept++] = client;
    }
    mClients.erase(mClients.begin() + static_cast<std::ptrdiff_t>(kept),
                   mClients.begin() + static_cast<std::ptrdiff_t>(count));
    mChecking = false;
    if (mClients.empty())
        COutputQueue::releaseSpareStorage();  // every queue is trimmed: nothing is kept to regrow
    if (mClients.empty() && mPulseReactor == mReactor)
        keepPulse(nullptr);
}

void COutputTrimmer::keepPulse(CNetworkReactor* reactor)
{
    if (reactor == mPulseReactor)
        return;
    const auto pulse = CNetworkReactor::CCallback::to<&COutputTrimmer::onPulse>(*this);
    // A reactor other than this one may have gone (tests run one after another on a thread):
    // only the reactor being asked for is touched.
    if (reactor)
        reactor->callAfterTimeout(pulse);
    else if (mPulseReactor)
        mPulseReactor->cancelAfterTimeout(pulse);
    mPulseReactor = reactor;
}
