/*
 * Paces one connection's packets. ready refills by elapsed seconds times the rate, capped at
 * burst, before checking for a whole token; spend takes it; nextToken says when the missing
 * fraction will be there. The episode flag clears only once a refill reaches a full bucket.
 */
#include "transport/CTokenBucket.h"

#include <algorithm>

CTokenBucket::CTokenBucket(unsigned perSecond, unsigned burst, Clock::time_point now)
    : mPerSecond(perSecond), mBurst(burst > 0 ? burst : perSecond), mTokens(mBurst), mLast(now)
{
}

void CTokenBucket::refill(Clock::time_point now)
{
    // A clock that has not moved on adds nothing and leaves mLast where it is.
    if (now <= mLast)
        return;
    const double seconds = std::chrono::duration<double>(now - mLast).count();
    mTokens = std::min(mBurst, mTokens + seconds * mPerSecond);
    mLast = now;
    if (mTokens >= mBurst)
        mInEpisode = false;  // it kept under the rate long enough to fill up again
}

bool CTokenBucket::ready(Clock::time_point now)
{
    if (!enabled())
        return true;
    refill(now);
    return mTokens >= 1.0;
}

void CTokenBucket::spend()
{
    if (enabled())
        mTokens = std::max(0.0, mTokens - 1.0);
}

CTokenBucket::Clock::time_point CTokenBucket::nextToken(Clock::time_point now) const
{
    if (!enabled() || mTokens >= 1.0)
        return now;
    // With 10 tokens a second and 0.25 left, the wait is 0.75 / 10 = 0.075 s, counted from the
    // last refill.
    const double seconds = (1.0 - mTokens) / mPerSecond;
    // Rounded up, so that a take at that moment finds the whole token.
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                      + Clock::duration(1);
    return std::max(now, mLast + wait);
}

bool CTokenBucket::beginsEpisode()
{
    if (mInEpisode)
        return false;
    mInEpisode = true;
    return true;
}
