/*
 * Drives one run on the main thread. It resolves the server, creates one client per index for the
 * chosen protocol, deals the clients round-robin to worker threads and waits until they are ready.
 * It then either stops the workers (a storm, or a failed login, which throws) or publishes a
 * common start and end for sending. Finally it joins the workers and gathers the clients' counters
 * into a CLoadReport before the clients leave. outstanding() and hasRoom() compare what all
 * clients sent with what one received, through atomics shared across threads.
 */
#include "bench/CLoadRun.h"

#include "bench/CLoadWorker.h"
#include "bench/CNatsClient.h"
#include "bench/CRedisClient.h"
#include "bench/CRelayClient.h"
#include "bench/CZandrelClient.h"

#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
using loadwire::Ms;
using loadwire::Us;

// User plus system CPU time of the whole process, all threads included.
double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Room for every client's descriptor and a few of the tool's own, as far as the hard limit goes;
// a connect beyond it fails with its own message.
void raiseDescriptorLimit(unsigned clients)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // 1000 clients want 1064 descriptors. With a soft limit of 1024 and a hard one of 4096, the
    // soft limit becomes 1064; with a hard limit of 1024 it stays at 1024. A failing setrlimit is
    // ignored.
    const rlim_t wanted = static_cast<rlim_t>(clients) + 64;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::unique_ptr<CLoadClient> makeClient(CLoadRun& run, unsigned index)
{
    switch (run.options().protocol)
    {
    case tProtocol::Redis:
        return std::make_unique<CRedisClient>(run, index);
    case tProtocol::Nats:
        return std::make_unique<CNatsClient>(run, index);
    case tProtocol::Relay:
        return std::make_unique<CRelayClient>(run, index);
    case tProtocol::Zandrel:
        break;
    }
    return std::make_unique<CZandrelClient>(run, index);
}
}  // namespace

CLoadRun::CLoadRun(const CLoadOptions& options) : mOptions(options), mEpoch(Clock::now()) {}

CLoadRun::~CLoadRun() = default;

std::uint64_t CLoadRun::sinceEpoch(Clock::time_point t) const
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Us>(t - mEpoch).count());
}

void CLoadRun::countAvatar(CLoadClient& sender)
{
    mAvatarsSent.fetch_add(1, std::memory_order_relaxed);
    // Counted run-wide and per client, because the server does not echo an avatar to its sender
    // and outstanding() must subtract a client's own.
    sender.mAvatarsSent.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t CLoadRun::outstanding(const CLoadClient& c) const
{
    // Expected is every event plus every avatar sent by others. With 100 events and 60 avatars, 5
    // of them its own, a client expects 155; having received 150, it has 5 outstanding.
    const std::uint64_t expected = mEventsSent.load() + mAvatarsSent.load() - c.mAvatarsSent.load();
    return static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(c.mRelaysReceived.load());
}

bool CLoadRun::hasRoom() const
{
    // A single connected client at the window holds every sender back; ended clients no longer
    // count.
    for (const auto& c : mClients)
        if (c->mConnected.load() && outstanding(*c) >= static_cast<std::int64_t>(mOptions.window))
            return false;
    return true;
}

void CLoadRun::resolve()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(mOptions.host.c_str(), std::to_string(mOptions.port).c_str(), &hints, &found);
    if (status != 0)
        throw std::runtime_error("cannot resolve " + mOptions.host + ": " + ::gai_strerror(status));
    std::memcpy(&mAddress, found->ai_addr, found->ai_addrlen);
    mAddressLength = found->ai_addrlen;
    ::freeaddrinfo(found);
}

void CLoadRun::waitUntilReady(Clock::time_point connectStart)
{
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mOptions.limit));
    // Polls every 2 ms; lost clients count as settled, so the wait need not run to the limit for
    // them.
    while (mReady.load() + mLost.load() < mOptions.clients && !aborted() && Clock::now() - connectStart < limit)
        std::this_thread::sleep_for(Ms(2));
}

CLoadReport CLoadRun::execute()
{
    resolve();
    raiseDescriptorLimit(mOptions.clients);
    for (unsigned i = 0; i < mOptions.clients; ++i)
        mClients.push_back(makeClient(*this, i));
    std::vector<std::unique_ptr<CLoadWorker>> workers;
    for (unsigned w = 0; w < mOptions.threads; ++w)
    {
        std::vector<CLoadClient*> share;
        // 7 clients on 3 threads give worker 0 clients 0, 3 and 6, worker 1 clients 1 and 4, and
        // worker 2 clients 2 and 5.
        for (unsigned i = w; i < mOptions.clients; i += mOptions.threads)
            share.push_back(mClients[i].get());
        workers.push_back(std::make_unique<CLoadWorker>(*this, std::move(share)));
    }
    mSenders = mOptions.threads;

    const Clock::time_point connectStart = Clock::now();
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&worker = *w] { worker.run(); });
    const auto joinAll = [&threads] {
        for (std::thread& t : threads)
            t.join();
    };
    waitUntilReady(connectStart);
    const bool storm = mOptions.storm != tStorm::None;
    // Outside a storm every client must be ready. Workers are joined before mError is read, and
    // the first client error found is reported instead of the count.
    if (mReady.load() < mOptions.clients && !storm)
    {
        abort();
        joinAll();
        for (std::size_t i = 0; i < mClients.size(); ++i)
            if (!mClients[i]->mError.empty())
                throw std::runtime_error("client " + std::to_string(i + 1) + ": " + mClients[i]->mError);
        char text[128];
        std::snprintf(text, sizeof text, "only %u of %u clients logged in within %g s", mReady.load(), mOptions.clients,
                      mOptions.limit);
        throw std::runtime_error(text);
    }
    const double loginSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
    if (!storm)
    {
        std::printf("logged in             %u clients\n", mOptions.clients);
        std::fflush(stdout);
    }

    // A storm ends here: it sends nothing. Otherwise a common start, a little ahead, so that
    // every thread has read the last joins when sending begins.
    const double cpuBefore = cpuSeconds();
    if (storm)
        abort();
    else
        begin();
    joinAll();

    CLoadReport report = gather(connectStart, loginSeconds, cpuSeconds() - cpuBefore);
    // After gather(), so the goodbyes do not enter the figures.
    for (auto& c : mClients)
        c->leave();
    return report;
}

void CLoadRun::begin()
{
    // mStart and mEnd are written before the release store, so a thread that sees mStarted true
    // through an acquire load also sees them.
    mStart = Clock::now() + Ms(100);
    mEnd = mStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mOptions.seconds));
    mStarted.store(true, std::memory_order_release);
}

CLoadReport CLoadRun::gather(Clock::time_point connectStart, double loginSeconds, double toolCpu) const
{
    CLoadReport r;
    r.options = mOptions;
    r.loginSeconds = loginSeconds;
    r.toolCpu = toolCpu;
    r.sendSeconds = std::chrono::duration<double>(Clock::now() - mStart).count();
    r.drainLimit = std::chrono::duration<double>(kDrainTime).count();
    for (std::size_t i = 0; i < mClients.size(); ++i)
    {
        const CLoadClient& c = *mClients[i];
        r.latency.merge(c.mLatency);
        if (c.mThirds)
            for (std::size_t t = 0; t < 3; ++t)
                r.thirds[t].merge((*c.mThirds)[t]);
        r.sent += c.mSent;
        r.received += c.mRelaysReceived.load();
        r.receivedWhileSending += c.mReceivedWhileSending;
        r.behind += c.mBehindSchedule;
        if (c.ready())
            r.readySeconds.push_back(std::chrono::duration<double>(c.readyAt() - connectStart).count());
        // Only connected clients count as missing, with a negative outstanding clamped to 0. An
        // ended client is dropped when the server or a socket error ended it, and failed
        // otherwise.
        if (c.mConnected.load())
            r.missing += static_cast<std::uint64_t>(std::max<std::int64_t>(0, outstanding(c)));
        else if (c.mDropped)
            ++r.dropped;
        else
            ++r.failed;
        if (!c.mError.empty())
            r.errors.push_back("client " + std::to_string(i + 1) + ": " + c.mError);
    }
    std::sort(r.readySeconds.begin(), r.readySeconds.end());
    return r;
}
