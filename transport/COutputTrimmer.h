#pragma once

#include "transport/CNetworkReactor.h"

#include <cstddef>
#include <vector>

// Frees the spare output storage of connections that have gone quiet. A connection that was
// busy in a pass keeps its output storage (COutputQueue::endPass) and hands itself to the
// trimmer, which asks it again at the end of a later pass, when it may have sent nothing.
//
// Passes: the trimmer is queued at the start of the first notice of a pass (onNotice), before any
// pass end that notice leads to, so that a connection's own pass end in that pass follows the
// check. While it holds clients it also keeps a delayed call with the reactor, so that a check
// comes even when no client sends anything more: a server that goes quiet frees its connections'
// spare storage one time-out later, and then waits as before.
//
// Why not a writable notice per connection: a busy connection would be watched in every pass, at
// a notice and a pass end each, and one pulse serves them all.
//
// One per network thread (forThisThread); network thread only. Clients remove themselves
// (forget) before they are destroyed, while their reactor still exists.
class COutputTrimmer : private CNetworkReactor::IPassEndHandler
{
public:
    class IClient
    {
    public:
        // Called at the end of a later pass: returns true to be asked again.
        virtual bool trimOutput() = 0;

    protected:
        ~IClient() = default;
    };

    static COutputTrimmer& forThisThread();

    // Asks the client at the end of a later pass of this reactor. A client is added at most once
    // until trimOutput returned false or it was forgotten. Throws std::bad_alloc only.
    void watch(IClient& client, CNetworkReactor& reactor);
    void forget(IClient& client, CNetworkReactor& reactor);
    // A notice of this reactor's pass begins.
    void onNotice(CNetworkReactor& reactor)
    {
        if (!mClients.empty() && (!mQueued || mReactor != &reactor))
            queue(reactor);
    }

private:
    COutputTrimmer() = default;
    ~COutputTrimmer() = default;
    COutputTrimmer(const COutputTrimmer&) = delete;
    COutputTrimmer& operator=(const COutputTrimmer&) = delete;

    void queue(CNetworkReactor& reactor);
    void onPassEnd() override;
    // The delayed call: a pass that checks, even on a quiet server.
    void onPulse();
    void keepPulse(CNetworkReactor* reactor);

    std::vector<IClient*> mClients;  // null: forgotten during a check
    CNetworkReactor* mReactor = nullptr;  // the one the trimmer was last queued with
    bool mQueued = false;
    bool mChecking = false;
    CNetworkReactor* mPulseReactor = nullptr;  // the one that holds the delayed call, if any
};
