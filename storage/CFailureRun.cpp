/*
 * Tracks a run of failed attempts: each failure doubles the retry delay up to a ceiling and
 * decides whether to log it, and ended resets the count while keeping the delay.
 */
#include "storage/CFailureRun.h"

#include <algorithm>

CFailureRun::CFailureRun(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay,
                         std::chrono::milliseconds logInterval)
    : mFirstDelay(firstDelay), mLongestDelay(longestDelay), mLogInterval(logInterval), mDelay(firstDelay)
{
}

bool CFailureRun::failed(Clock::time_point now)
{
    // Doubled before the next pause, so with a first delay of 100 ms and a longest of 500 ms the
    // delays after successive failures are 200, 400, 500 ms.
    mDelay = std::min(mDelay * 2, mLongestDelay);
    // The first failure of a run is always logged, whatever mLastLogged holds.
    if (++mAttempts > 1 && now - mLastLogged < mLogInterval)
        return false;
    mLastLogged = now;
    return true;
}

unsigned CFailureRun::ended()
{
    const unsigned attempts = mAttempts;
    mAttempts = 0;
    return attempts;
}
