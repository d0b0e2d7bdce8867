#pragma once

#include "bench/CLoadClient.h"
#include "bench/CLoadOptions.h"
#include "bench/CLoadReport.h"
#include "bench/LoadWire.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// One run of the load: the clients, the worker threads that drive them, and the counters they
// share. execute() is called once, on the main thread; the rest is called by the workers
// (and by the clients they drive) while it runs.
class CLoadRun
{
public:
    using Clock = loadwire::Clock;

    // Time the clients keep reading after the last send, for relays still under way.
    static constexpr loadwire::Ms kDrainTime{5000};

    explicit CLoadRun(const CLoadOptions& options);
    ~CLoadRun();
    CLoadRun(const CLoadRun&) = delete;
    CLoadRun& operator=(const CLoadRun&) = delete;

    // Connects, logs in, sends for the given time, drains and gathers the figures; the clients
    // have left when it returns. Throws std::runtime_error when the server cannot be reached, or
    // (except in a storm, which reports how far it got) not every client is ready within the
    // limit; the message names the first client error.
    CLoadReport execute();

    const CLoadOptions& options() const { return mOptions; }
    // The server's address, resolved once.
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
    socklen_t addressLength() const { return mAddressLength; }
    // Valid once started() is true.
    Clock::time_point start() const { return mStart; }
    Clock::time_point end() const { return mEnd; }
    bool started() const { return mStarted.load(std::memory_order_acquire); }
    bool aborted() const { return mAborted.load(); }
    void abort() { mAborted = true; }
    void clientReady() { ++mReady; }
    // A storm's client that ended before it was ready.
    void clientLost() { ++mLost; }

    // Microseconds since the run began: the time stamp in every packet sent.
    std::uint64_t sinceEpoch(Clock::time_point t) const;

    // Counted before the packet goes out, so that a receiver never seems ahead of the senders.
    void countEvent() { mEventsSent.fetch_add(1, std::memory_order_relaxed); }
    void countAvatar(CLoadClient& sender);
    void senderFinished() { --mSenders; }
    bool sendersFinished() const { return mSenders.load() == 0; }

    // Relays a client should have received so far but has not: every event, and every avatar
    // position of the others.
    std::int64_t outstanding(const CLoadClient& c) const;
    // At rate 0 with --window: true while no connected client has --window relays outstanding.
    bool hasRoom() const;

private:
    void resolve();
    // Sets the common start and end of sending and lets the workers go.
    void begin();
    // Waits until every client is ready, the run is aborted or the limit has passed.
    void waitUntilReady(Clock::time_point connectStart);
    CLoadReport gather(Clock::time_point connectStart, double loginSeconds, double toolCpu) const;

    const CLoadOptions mOptions;
    const Clock::time_point mEpoch;
    sockaddr_storage mAddress{};
    socklen_t mAddressLength = 0;
    Clock::time_point mStart;
    Clock::time_point mEnd;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mAborted{false};
    std::atomic<unsigned> mReady{0};
    std::atomic<unsigned> mLost{0};
    std::atomic<std::uint64_t> mEventsSent{0};
    std::atomic<std::uint64_t> mAvatarsSent{0};
    std::atomic<unsigned> mSenders{0};
    std::vector<std::unique_ptr<CLoadClient>> mClients;
};
