/*
 * Decides from the loop's busy state whether the network thread is behind, and turns that into one
 * log line at each episode's start and end. behind() opens an episode and stamps the last time it
 * was seen behind; endPass() asks behind() first, then returns the start line once.
 */
#include "transport/COverloadWatch.h"

#include "core/CLogger.h"

bool COverloadWatch::behind(Clock::time_point now)
{
    // With a 100 ms limit and busy since t=0, a check at t=120 ms is behind. A zero limit turns
    // the watch off.
    if (mBusyLimit.count() == 0 || !mLookedBusy || now - mBusySince < mBusyLimit)
        return false;
    if (!mEpisode)
    {
        mEpisode = true;
        mStartLogged = false;
        mEpisodeStart = now;
        mReplacedInEpisode = 0;
    }
    mLastBehind = now;
    return true;
}

std::string COverloadWatch::endPass(Clock::time_point now)
{
    // Refreshes mLastBehind even in a pass that asked nothing, so the episode stays open while the
    // thread is still busy.
    behind(now);
    if (!mEpisode)
        return std::string();
    if (!mStartLogged)
    {
        mStartLogged = true;
        const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(now - mBusySince);
        return CLogger::format("Zandrel Server: The network thread is behind: busy without a pause for %lld ms. "
                               "Avatar positions replaced by newer ones are no longer relayed.",
                               static_cast<long long>(busy.count()));
    }
    // The last time behind at 5.0 s keeps the episode open until 6.0 s. The reported length runs
    // to mLastBehind, not to now.
    if (now - mLastBehind < kQuietToEnd)
        return std::string();
    mEpisode = false;
    const std::chrono::duration<double> lasted = mLastBehind - mEpisodeStart;
    return CLogger::format("Zandrel Server: The network thread caught up after %.1f s; %llu avatar positions "
                           "replaced by newer ones were not relayed.",
                           lasted.count(), static_cast<unsigned long long>(mReplacedInEpisode));
}
