#include "core/CFailureRun.h"

#include <algorithm>

CFailureRun::CFailureRun(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay,
                         std::chrono::milliseconds logInterval)
    : mFirstDelay(firstDelay), mLongestDelay(longestDelay), mLogInterval(logInterval), mDelay(firstDelay)
{
}

bool CFailureRun::failed(Clock::time_point now, int error)
{
    // With a first delay of 100 ms and a longest of 1000 ms, successive failures give pauses of
    // 200, 400, 800, then 1000 ms.
    mDelay = std::min(mDelay * 2, mLongestDelay);
    // kNever is compared, not added: in the clock's units it would overflow.
    const bool intervalOver = mLogInterval != kNever && now - mLastLogged >= mLogInterval;
    if (++mAttempts > 1 && error == mLoggedError && !intervalOver)
        return false;
    mLastLogged = now;
    mLoggedError = error;
    return true;
}

unsigned CFailureRun::ended()
{
    const unsigned attempts = mAttempts;
    mAttempts = 0;
    return attempts;
}
