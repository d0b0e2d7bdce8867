/*
 * Drives one worker's share of the clients on its own thread through a single epoll set. run() has
 * three phases: it connects a few clients at a time and reports each one to the run as ready or
 * lost until the run's common start; it sends, sleeping until the next send is due; then it
 * drains, reading until every worker has stopped sending and no connected client has relays
 * outstanding, or until the drain time has passed. pump() does the socket work in every phase,
 * watchWrites() keeps each client's EPOLLOUT registration in step with mWantsWrite, and drop()
 * takes a client out of the set.
 */
#include "bench/CLoadWorker.h"

#include "bench/CLoadRun.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
using loadwire::Clock;
using loadwire::Ms;

// Outside a storm, the most clients of one worker that have connected but are not ready yet:
// clients arrive a few at a time, as a scene's do, and never fill the server's listen backlog.
constexpr std::size_t kArrivingPerWorker = 8;
}  // namespace

// mEvents gets at least one slot, because epoll_wait rejects a maxevents of zero, so a worker with
// no clients can still wait.
CLoadWorker::CLoadWorker(CLoadRun& run, std::vector<CLoadClient*> clients)
    : mRun(run), mClients(std::move(clients)), mCounted(mClients.size(), false),
      mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mEvents(std::max<std::size_t>(1, mClients.size()))
{
    if (mEpoll < 0)
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

CLoadWorker::~CLoadWorker() { ::close(mEpoll); }

bool CLoadWorker::connectMore()
{
    const bool storm = mRun.options().storm != tStorm::None;
    // These are the clients connected but not yet counted as ready or lost. Counting starts from
    // them, so 10 started and 4 settled gives 6 arriving, and at most 2 more connects start.
    const std::size_t arriving = mNextToConnect - mSettled;
    for (std::size_t started = arriving; mNextToConnect < mClients.size() && (storm || started < kArrivingPerWorker); ++started)
    {
        CLoadClient& c = *mClients[mNextToConnect++];
        try
        {
            c.connect(mRun.address(), mRun.addressLength());
        }
        catch (const std::exception& e)
        {
            // A connect that fails at once ends the client with its error and stops here; run()
            // then aborts the whole run, in a storm too.
            c.ended(false, e.what());
            return false;
        }
        epoll_event e{};
        // EPOLLOUT is set from the start because a connect still under way reports its completion
        // as writability; mWatchesWrite records this, so watchWrites() changes the set only when
        // the wish differs.
        e.events = EPOLLIN | EPOLLOUT;
        e.data.ptr = &c;
        ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, c.fd(), &e);
        c.mWatchesWrite = true;
    }
    return true;
}

void CLoadWorker::run()
{
    const CLoadOptions& o = mRun.options();
    // Connect and log in, then keep reading (the joins of later clients) until the common start.
    while (!mRun.started())
    {
        if (mRun.aborted())
            return;
        if (!connectMore())
        {
            mRun.abort();
            return;
        }
        // The short wait lets new connects and readiness be checked every few milliseconds until
        // the main thread starts the run.
        pump(5);
        // Only clients whose connect has started are examined; mCounted keeps each one from being
        // reported to the run twice.
        for (std::size_t i = 0; i < mNextToConnect; ++i)
        {
            CLoadClient& c = *mClients[i];
            if (mCounted[i])
                continue;
            if (c.ready())
            {
                mCounted[i] = true;
                ++mSettled;
                mRun.clientReady();
            }
            else if (!c.mConnected.load())
            {
                // Outside a storm one lost client spoils the run; a storm counts who got through.
                if (o.storm == tStorm::None)
                {
                    mRun.abort();
                    return;
                }
                mCounted[i] = true;
                ++mSettled;
                mRun.clientLost();
            }
        }
    }

    for (CLoadClient* c : mClients)
        c->startSending();
    for (Clock::time_point now = Clock::now(); now < mRun.end(); now = Clock::now())
    {
        // The wait runs to the earliest send due among connected clients, or to the common end.
        // With idle set, no send time is asked for.
        Clock::time_point wake = mRun.end();
        if (!o.idle)
            for (CLoadClient* c : mClients)
                if (c->mConnected.load())
                    wake = std::min(wake, c->sendDue(now));
        // epoll waits whole milliseconds; round up so that it really waits.
        const auto left = std::chrono::duration_cast<Ms>(wake - Clock::now() + Ms(1) - Clock::duration(1));
        // 2.3 ms left becomes 3 ms and exactly 2 ms stays 2 ms. The clamp turns an overdue send
        // into a poll with no wait, and it rechecks the end at least every 100 ms.
        pump(static_cast<int>(std::max<Ms::rep>(0, std::min<Ms::rep>(left.count(), 100))));
    }
    // Counts this worker out of the run's senders, so that every worker's drain can tell when no
    // more events can come.
    mRun.senderFinished();

    const Clock::time_point deadline = mRun.end() + CLoadRun::kDrainTime;
    while (Clock::now() < deadline)
    {
        // The drain leaves early only once all workers have stopped sending, since until then
        // outstanding counts can still rise.
        if (mRun.sendersFinished()
            && std::none_of(mClients.begin(), mClients.end(),
                            [this](const CLoadClient* c) { return c->mConnected.load() && mRun.outstanding(*c) > 0; }))
            return;
        pump(10);
    }
}

void CLoadWorker::pump(int timeoutMs)
{
    // Output queued since the last pass goes out first: in one send per connection.
    for (CLoadClient* c : mClients)
        if (c->mConnected.load() && c->hasOutput() && !c->mWatchesWrite)
        {
            // Sends queued during the last pass go out here, before the wait. A client whose set
            // already watches EPOLLOUT is left to that event instead.
            if (!c->flush())
                drop(*c);
            else
                watchWrites(*c);
        }
    const int n = ::epoll_wait(mEpoll, mEvents.data(), static_cast<int>(mEvents.size()), timeoutMs);
    for (int i = 0; i < n; ++i)
    {
        auto& c = *static_cast<CLoadClient*>(mEvents[static_cast<std::size_t>(i)].data.ptr);
        const std::uint32_t events = mEvents[static_cast<std::size_t>(i)].events;
        // A client dropped earlier in this batch, or no longer connected, may still have an event
        // here; it is ignored.
        if (!c.mConnected.load())
            continue;
        // A connect under way completes on writability or error; if finishConnect() fails, the
        // client is dropped.
        if (c.connecting() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !c.finishConnect())
        {
            drop(c);
            continue;
        }
        if ((events & EPOLLOUT) && !c.flush())
        {
            drop(c);
            continue;
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.receive(mBuffer))
        {
            drop(c);
            continue;
        }
        // Handling the event may have queued output or emptied the queue, so the registration
        // follows mWantsWrite again.
        watchWrites(c);
    }
}

void CLoadWorker::watchWrites(CLoadClient& c)
{
    // Skipping an unchanged wish saves an epoll_ctl call per event.
    if (c.mWantsWrite == c.mWatchesWrite)
        return;
    epoll_event e{};
    e.events = EPOLLIN | (c.mWantsWrite ? EPOLLOUT : 0u);
    e.data.ptr = &c;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, c.fd(), &e);
    c.mWatchesWrite = c.mWantsWrite;
}

// Removes the socket from the set only; it does not close it.
void CLoadWorker::drop(CLoadClient& c) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, c.fd(), nullptr); }
