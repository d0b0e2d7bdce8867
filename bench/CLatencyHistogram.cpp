/*
 * Sorts each sample into a bucket computed from its value and keeps the sample count and the
 * largest sample beside the buckets. merge adds another histogram bucket by bucket. percentile
 * walks the buckets cumulatively until it reaches the sample of rank ceil(p × count), then returns
 * that bucket's upper end, capped at the largest sample.
 */
#include "bench/CLatencyHistogram.h"

#include <algorithm>
#include <cmath>

void CLatencyHistogram::record(std::uint64_t us)
{
    ++mBuckets[bucketOf(us)];
    ++mCount;
    mMax = std::max(mMax, us);
}

void CLatencyHistogram::merge(const CLatencyHistogram& other)
{
    for (std::size_t i = 0; i < kBuckets; ++i)
        mBuckets[i] += other.mBuckets[i];
    mCount += other.mCount;
    mMax = std::max(mMax, other.mMax);
}

std::uint64_t CLatencyHistogram::percentile(double p) const
{
    // The rank is at least 1, so p = 0 gives the first non-empty bucket. With 200 samples, p =
    // 0.99 gives rank 198.
    const auto rank = static_cast<std::uint64_t>(std::max(1.0, std::ceil(p * static_cast<double>(mCount))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets && mCount > 0; ++i)
    {
        seen += mBuckets[i];
        if (seen >= rank)
            return std::min(upperOf(i), mMax);
    }
    return mMax;
}

std::size_t CLatencyHistogram::bucketOf(std::uint64_t v)
{
    if (v < kExact)
        return static_cast<std::size_t>(v);
    // For v = 100, top is 6, shift is 1 and mantissa is 50, so the bucket is 64 + 0 + 18 = 82.
    // upperOf(82) gives (51 << 1) - 1 = 101, so bucket 82 holds 100 and 101.
    const int top = 63 - __builtin_clzll(v);  // at least 6
    const int shift = top - 5;
    const std::uint64_t mantissa = v >> shift;  // 32 to 63
    return kExact + static_cast<std::size_t>(top - 6) * kPerOctave + static_cast<std::size_t>(mantissa - 32);
}

std::uint64_t CLatencyHistogram::upperOf(std::size_t bucket)
{
    if (bucket < kExact)
        return bucket;
    const std::size_t top = (bucket - kExact) / kPerOctave + 6;
    const std::uint64_t mantissa = (bucket - kExact) % kPerOctave + 32;
    const std::size_t shift = top - 5;
    // Only the top octave has shift 58. There, (mantissa + 1) << shift would reach 2^64 when
    // mantissa is 63, so that octave returns UINT64_MAX instead.
    return shift >= 58 ? UINT64_MAX : ((mantissa + 1) << shift) - 1;
}
