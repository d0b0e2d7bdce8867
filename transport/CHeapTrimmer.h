#pragma once

#include <chrono>
#include <cstddef>

// Gives memory that the allocator keeps free back to the system, at a pause of the network loop.
//
// A storm of logins fills every connection's output for a moment; once the storm has passed, or
// its clients have gone, that memory is free again but stays with the process: the allocator
// keeps freed pages for reuse, spread over its arenas between blocks still in use. So when the
// resident memory has grown by kTrimAfterGrowth since the last hand-back and has stopped growing
// (it is no larger than at the look before), a pause of the loop hands the free pages back
// (malloc_trim). The figure is looked at no more often than kCheckEvery; a steady load that
// reuses its memory never grows it and never pays for a hand-back.
//
// Owned by the reactor; network thread only.
class CHeapTrimmer
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kCheckEvery{1};
    // A server of a few thousand idle clients holds about 20 MiB: a storm's leftovers of half that
    // are worth a hand-back, which costs a few milliseconds of a pause.
    static constexpr std::size_t kTrimAfterGrowth = std::size_t(8) << 20;

    CHeapTrimmer() = default;
    virtual ~CHeapTrimmer() = default;
    CHeapTrimmer(const CHeapTrimmer&) = delete;
    CHeapTrimmer& operator=(const CHeapTrimmer&) = delete;

    // At a pause of the loop. Returns whether it gave memory back.
    bool atPause(Clock::time_point now);

protected:
    // Seams for tests: the process's resident bytes (0 when they cannot be read: nothing is
    // done then), and the hand-back.
    virtual std::size_t residentBytes() const;
    virtual void trim();

private:
    bool mChecked = false;
    Clock::time_point mLastCheck{};
    std::size_t mBaseline = 0;  // resident bytes after the last hand-back, or the lowest since
    std::size_t mPrevious = 0;  // at the look before
};
