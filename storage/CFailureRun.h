#pragma once

#include <chrono>

// A run of failed attempts at one thing (reaching the database, storing changes): when to try
// again and when to say so. The pause before the next attempt starts at the first delay and
// doubles with each failure up to the longest; it shrinks back only through resetDelay, so
// that something which fails again right after it seemed to work is not retried at full speed.
// Of the failures, the first of a run is reported and then at most one per log interval; the
// caller reports the end of the run once.
//
// Used by one thread (the write-behind stage's worker); the texts stay with the caller.
class CFailureRun
{
public:
    using Clock = std::chrono::steady_clock;

    CFailureRun(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay,
                std::chrono::milliseconds logInterval);

    // Counts a failed attempt at `now` and doubles the delay. True when this failure is to be
    // logged: it began the run, or none was logged for a log interval.
    bool failed(Clock::time_point now);
    // Ends the run, if one was going on; the next failure begins a new one. Returns the number
    // of failed attempts of the ended run (0 when none was going on). The delay stays.
    unsigned ended();
    void resetDelay() { mDelay = mFirstDelay; }

    bool running() const { return mAttempts > 0; }
    unsigned attempts() const { return mAttempts; }
    // The pause before the next attempt.
    std::chrono::milliseconds delay() const { return mDelay; }

private:
    const std::chrono::milliseconds mFirstDelay;
    const std::chrono::milliseconds mLongestDelay;
    const std::chrono::milliseconds mLogInterval;
    std::chrono::milliseconds mDelay;
    unsigned mAttempts = 0;
    Clock::time_point mLastLogged;
};
