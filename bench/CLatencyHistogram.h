#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Delays in microseconds in buckets about 3% wide (exact below 64 us), so that millions of
// samples take a fixed, small amount of memory. One per client, filled by its worker thread;
// merged on the main thread once the workers have been joined. Nothing throws but bad_alloc.
class CLatencyHistogram
{
public:
    void record(std::uint64_t us);
    void merge(const CLatencyHistogram& other);

    std::uint64_t count() const { return mCount; }
    std::uint64_t max() const { return mMax; }

    // The upper end of the bucket that holds the p-th fraction of the samples (0 when empty),
    // never above the largest sample.
    std::uint64_t percentile(double p) const;

private:
    // Values below 64 have a bucket each; above, 32 buckets per power of two.
    static constexpr std::size_t kExact = 64;
    static constexpr std::size_t kPerOctave = 32;
    static constexpr std::size_t kBuckets = kExact + (63 - 6 + 1) * kPerOctave;

    static std::size_t bucketOf(std::uint64_t v);
    static std::uint64_t upperOf(std::size_t bucket);

    std::vector<std::uint64_t> mBuckets = std::vector<std::uint64_t>(kBuckets, 0);
    std::uint64_t mCount = 0;
    std::uint64_t mMax = 0;
};
