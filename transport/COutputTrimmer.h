#pragma once

#include "transport/CNetworkReactor.h"

#include <cstddef>
#include <vector>

// Frees the spare output storage of connections that have gone quiet. A connection that was
// busy in a pass keeps its output storage (COutputQueue::endPass) and hands itself to the
// trimmer, which asks it again at the end of a later pass, when it may have sent nothing.
//
// Why not a writable notice or a timer per connection: a watched socket that can take bytes makes
// every wait return at once, so passes would shrink to a notice or two and frames would no longer
// leave together; a check that runs once per pass with work costs one call per kept queue.
//
// The trimmer is queued at the start of the first notice of a pass (onNotice), before any pass
// end that notice leads to, so a connection's own pass end in that pass follows the check.
//
// One per network thread (forThisThread); network thread only. Clients remove themselves
// (forget) before they are destroyed.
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

    // Asks the client at the end of the next pass with notices. A client is added at most once
    // until trimOutput returned false or it was forgotten.
    void watch(IClient& client) { mClients.push_back(&client); }
    void forget(IClient& client);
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

    std::vector<IClient*> mClients;  // null: forgotten during a check
    CNetworkReactor* mReactor = nullptr;
    bool mQueued = false;
    bool mChecking = false;
};
