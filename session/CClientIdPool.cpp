#include "session/CClientIdPool.h"

namespace
{
struct CIdRange
{
    std::uint32_t mLower;  // first id drawn
    std::uint32_t mUpper;  // draws stay below it, so it is never given out
    std::uint32_t mLimit;  // the range is used while its counter is at most this
};

// The bounds 128, 16384 and 2097152 are where the wire's variable-length integer grows a byte.
// The limits leave enough ids free in each range that the rejection loop of allocate finds one
// after a few draws: 22 of range 0, 127 of range 1, and a quarter of range 2.
constexpr std::uint32_t kRange2Size = 2097150 - 16384 + 1;
constexpr CIdRange kRanges[4] = {
    {1, 127, 104},
    {128, 16383, 16128},
    {16384, 2097151, kRange2Size / 4 * 3},
    {2097152, 2147483647, 0xFFFFFFFFu},
};

constexpr double kMinQuarantineSeconds = 300.0;
constexpr double kMaxQuarantineSeconds = 450.0;
constexpr double kRandomMax = 2147483647.0;  // largest 31-bit number of the generator
}  // namespace

CClientIdPool::CClientIdPool(Clock clock)
    : mRandom(Poco::Random::RND_STATE_256), mClock(std::move(clock))
{
    mRandom.seed();
}

std::uint32_t CClientIdPool::allocate()
{
    purgeExpired();

    int range = 0;
    while (range < 3 && mCounters[range] > kRanges[range].mLimit)
        ++range;
    const CIdRange& r = kRanges[range];

    std::uint32_t id;
    do
        id = r.mLower + mRandom.next() % (r.mUpper - r.mLower);
    while (id == 0 || mUsed.count(id) != 0 || mQuarantine.count(id) != 0);

    mUsed.insert(id);
    ++mCounters[range];
    return id;
}

void CClientIdPool::release(std::uint32_t id)
{
    // Only an id in use goes to quarantine: quarantining an unknown or already released id would
    // lower its range's counter once more than it was raised when the quarantine ends.
    if (mUsed.erase(id) == 0)
        return;

    const double x = mRandom.next();
    const double seconds =
        kMinQuarantineSeconds + (kMaxQuarantineSeconds - kMinQuarantineSeconds) * x / kRandomMax;
    // Cut toward zero to whole microseconds.
    const Poco::Timestamp expiry =
        now() + static_cast<Poco::Timestamp::TimeDiff>(seconds * 1000000.0);
    mQuarantine[id] = expiry;
    mExpiries.emplace(expiry, id);
}

void CClientIdPool::purgeExpired()
{
    const Poco::Timestamp current = now();
    while (!mExpiries.empty() && mExpiries.begin()->first <= current)
    {
        const std::uint32_t id = mExpiries.begin()->second;
        --mCounters[rangeOf(id)];
        mQuarantine.erase(id);
        mExpiries.erase(mExpiries.begin());
    }
}

int CClientIdPool::rangeOf(std::uint32_t id)
{
    if (id < 128)
        return 0;
    if (id < 16384)
        return 1;
    if (id < 2097152)
        return 2;
    return 3;
}

Poco::Timestamp CClientIdPool::now() const
{
    return mClock ? mClock() : Poco::Timestamp();
}

std::string formatPronounceable(std::uint32_t number)
{
    if (number == 0)
        return "000-000-000";

    static const char kConsonants[] = "bcdfghjklmnpqrstvwxyz";
    static const char kVowels[] = "aeiou";
    constexpr std::uint32_t kGroupValues = 21 * 5 * 21;

    // Least significant group last; the leading groups are left out while they would be zero.
    std::uint32_t groups[3];
    std::uint32_t rest = number;
    int count = 0;
    do
    {
        groups[count++] = rest % kGroupValues;
        rest /= kGroupValues;
    } while (rest != 0);

    std::string text;
    for (int i = count - 1; i >= 0; --i)
    {
        const std::uint32_t g = groups[i];
        text += kConsonants[g / 105];
        text += kVowels[(g / 21) % 5];
        text += kConsonants[g % 21];
        if (i != 0)
            text += '-';
    }
    return text;
}
