#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Tells whether the network thread is behind, and keeps the episodes in which it is.
//
// Behind: the loop has found work waiting at every wait for longer than the busy limit. A thread
// that keeps up pauses between bursts, however busy; one that does not finds its sockets ready
// every time it looks, and what they hold grows older with every pass. It must have looked again
// at least once: one long pass after a pause is a stall (the process descheduled, a page fault
// storm), not input piling up, and must not drop anything from a client that keeps to its rate. While it is behind, an
// avatar position that a newer one of the same client replaces before it was relayed is not
// relayed (CPositionCoalescer); under a load the thread can carry nothing changes.
//
// An episode begins when the thread is first seen behind and ends once it has not been behind for
// kQuietToEnd, so that a thread that coalescing keeps near its limit has one episode, not one per
// pause. Its start and its end (with the positions replaced during it) are one line each.
//
// Owned by the reactor; network thread only (setBusyLimit before the loop runs).
class COverloadWatch
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kDefaultBusyLimit{100};
    static constexpr std::chrono::seconds kQuietToEnd{1};

    // 0 turns the watch off: the thread is never behind.
    void setBusyLimit(std::chrono::milliseconds limit) { mBusyLimit = limit; }
    std::chrono::milliseconds busyLimit() const { return mBusyLimit; }

    // After each wait of the loop: whether it found anything ready without waiting.
    void onWait(bool foundWork, Clock::time_point now)
    {
        const bool busy = foundWork && mWaited;
        if (!busy)
            mBusySince = now;
        mLookedBusy = busy;
        mWaited = true;
    }
    // Whether the thread is behind at this moment; opens an episode when it is.
    bool behind(Clock::time_point now);
    // The same at this moment. Asked for every read: the clock is read only when the loop has
    // been busy at its last look, which it is not under a load the thread carries.
    bool behind() { return mLookedBusy && mBusyLimit.count() != 0 && behind(Clock::now()); }
    // Positions that newer ones replaced before they were relayed.
    void countReplaced(std::uint64_t positions)
    {
        mReplacedInEpisode += positions;
        mReplaced += positions;
    }
    std::uint64_t replacedSoFar() const { return mReplaced; }
    bool inEpisode() const { return mEpisode; }

    // At the end of each pass: the line that an episode's start or end asks for, else empty.
    std::string endPass(Clock::time_point now);

private:
    std::chrono::milliseconds mBusyLimit{kDefaultBusyLimit};
    bool mWaited = false;
    bool mLookedBusy = false;  // the last wait found work, and so did the waits since mBusySince
    Clock::time_point mBusySince{};
    bool mEpisode = false;
    bool mStartLogged = false;
    Clock::time_point mEpisodeStart{};
    Clock::time_point mLastBehind{};
    std::uint64_t mReplacedInEpisode = 0;
    std::uint64_t mReplaced = 0;
};
