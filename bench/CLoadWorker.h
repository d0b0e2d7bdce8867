#pragma once

#include "bench/CLoadClient.h"
#include "bench/LoadWire.h"

#include <sys/epoll.h>

#include <cstddef>
#include <vector>

class CLoadRun;

// A thread that drives a share of the clients through one epoll set: it connects them, waits
// until the run starts, lets them send on time and reads whatever their connections hold. The
// clients are owned by the run; the worker only drives them, on its own thread. Throws
// std::runtime_error from the constructor when no epoll set can be made.
class CLoadWorker
{
public:
    CLoadWorker(CLoadRun& run, std::vector<CLoadClient*> clients);
    ~CLoadWorker();
    CLoadWorker(const CLoadWorker&) = delete;
    CLoadWorker& operator=(const CLoadWorker&) = delete;

    // The thread's body: connect and log in, wait for the start, send, drain. Never throws: a
    // client that cannot connect aborts the run.
    void run();

private:
    // Starts connects while fewer than the run allows are under way; false when one failed.
    bool connectMore();
    // Waits up to timeoutMs for the sockets, reads and writes what they allow, and flushes
    // whatever the clients queued.
    void pump(int timeoutMs);
    void watchWrites(CLoadClient& c);
    void drop(CLoadClient& c);

    CLoadRun& mRun;
    std::vector<CLoadClient*> mClients;
    std::size_t mNextToConnect = 0;
    std::size_t mSettled = 0;   // clients counted with the run as ready, or lost
    std::vector<bool> mCounted;  // per client: counted with the run
    int mEpoll;
    loadwire::Bytes mBuffer;
    std::vector<epoll_event> mEvents;
};
