#include "transport/COutputTrimmer.h"

#include <algorithm>

COutputTrimmer& COutputTrimmer::forThisThread()
{
    static thread_local COutputTrimmer trimmer;
    return trimmer;
}

void COutputTrimmer::forget(IClient& client)
{
    const auto found = std::find(mClients.begin(), mClients.end(), &client);
    if (found == mClients.end())
        return;
    if (mChecking)
        *found = nullptr;  // the check in progress steps over it
    else
    {
        *found = mClients.back();
        mClients.pop_back();
    }
}

void COutputTrimmer::queue(CNetworkReactor& reactor)
{
    // A trimmer queued with a reactor that has gone since (one after another in tests) is simply
    // queued with the new one.
    reactor.callAtPassEnd(*this);
    mReactor = &reactor;
    mQueued = true;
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
}
