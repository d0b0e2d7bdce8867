#pragma once

#include <chrono>

// A run of failed attempts at one thing (reaching the database, storing changes, waiting for
// network events, accepting a connection): when to try again and when to say so.
//
// Logging: the first failure of a run is reported, then a failure with another error than the
// last one reported, then at most one per log interval. By default the interval never ends, so
// that a failure repeating every pass leaves one line per episode. The caller ends the run when
// an attempt succeeds; the next failure begins a new run with a line of its own.
//
// Pace (for callers that retry on a timer): the pause before the next attempt starts at the
// first delay and doubles with each failure up to the longest; it shrinks back only through
// resetDelay, so that something which fails again right after it seemed to work is not retried
// at full speed. Callers that retry anyway (the next pass, the next readiness) leave it at zero.
//
// Used by one thread; the texts stay with the caller.
class CFailureRun
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kNever = std::chrono::milliseconds::max();

    explicit CFailureRun(std::chrono::milliseconds logInterval = kNever)
        : CFailureRun(std::chrono::milliseconds(0), std::chrono::milliseconds(0), logInterval)
    {
    }
    CFailureRun(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay,
                std::chrono::milliseconds logInterval);

    // Counts a failed attempt at `now`, with `error` telling one kind of failure from another
    // (an errno, or 0 when the caller has one kind), and doubles the delay. True when this
    // failure is to be logged: it began the run, its error differs from the one last logged,
    // or none was logged for a log interval.
    bool failed(Clock::time_point now, int error = 0);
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
    int mLoggedError = 0;
    Clock::time_point mLastLogged;
};
