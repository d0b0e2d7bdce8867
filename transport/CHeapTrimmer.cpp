/*
 * Hands the allocator's free pages back at a pause of the loop. At most once per kCheckEvery it
 * reads the resident size, and the first reading becomes the baseline. It trims only when two
 * things hold: the size has stopped growing, and it stands kTrimAfterGrowth above the lowest
 * reading since the last trim.
 */
#include "transport/CHeapTrimmer.h"

#include "transport/COutputQueue.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

bool CHeapTrimmer::atPause(Clock::time_point now)
{
    if (mChecked && now - mLastCheck < kCheckEvery)
        return false;
    const std::size_t resident = residentBytes();
    mLastCheck = now;
    if (resident == 0)
        return false;
    if (!mChecked)
    {
        mChecked = true;
        mBaseline = mPrevious = resident;
        return false;
    }
    const bool settled = resident <= mPrevious;
    mPrevious = resident;
    mBaseline = std::min(mBaseline, resident);
    // Take a baseline of 20 MiB and a previous look at 30 MiB: a reading of 29 MiB is settled and
    // 9 MiB above the baseline, so it trims, while a reading of 31 MiB waits.
    if (!settled || resident - mBaseline < kTrimAfterGrowth)
        return false;
    trim();
    const std::size_t after = residentBytes();
    // A failed read after the trim keeps the reading from before it, so the next growth is
    // measured from there.
    mBaseline = mPrevious = after != 0 ? after : resident;
    return true;
}

std::size_t CHeapTrimmer::residentBytes() const
{
    // The second figure of statm: resident pages.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void CHeapTrimmer::trim()
{
    COutputQueue::releaseSpareStorage();  // the output blocks kept for reuse go back too
    malloc_trim(0);
}
