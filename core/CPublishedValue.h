#pragma once

#include <atomic>
#include <cstdint>

// A figure that one thread keeps and any other thread may read at any time, such as a counter
// of the network thread that the monitoring port reports.
//
// The writer adds with a relaxed load and store, not a read-modify-write: with one writer no
// addition can be lost, and on the usual processors this costs what a plain increment costs
// (no locked instruction, no fence), so it may sit on the relay path. A reader gets some value
// the writer stored, never a torn one; it may be a moment old, and two figures read one after the
// other need not be from the same instant. That is all a scrape needs.
//
// Where more than one thread writes (the storage's worker and the network thread), they must do so
// under a lock they share, which gives the writes the order that a single writer would.
class CPublishedValue
{
public:
    // Adds the amount, wrapping modulo 2^64 like an unsigned integer (a negative amount cast to
    // unsigned lowers the value). Writer thread only.
    void add(std::uint64_t amount) noexcept
    {
        mValue.store(mValue.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    // Writer thread only.
    void set(std::uint64_t value) noexcept { mValue.store(value, std::memory_order_relaxed); }
    // Any thread.
    std::uint64_t get() const noexcept { return mValue.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> mValue{0};
};
