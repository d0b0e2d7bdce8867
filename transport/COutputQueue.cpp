#include "transport/COutputQueue.h"

#include "transport/IByteStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>


namespace
{
// Mapped blocks given back by the queues of this thread, kept for the next queue that grows to
// the same size: queues that grow and shrink with the traffic, or a storm of logins that grows
// thousands of queues through the same sizes, take a block again without page faults, where a
// fresh mapping is faulted in and zeroed page by page. Holds at most kLimit bytes, and nothing
// once the thread's queues have gone quiet or the heap is handed back.
class CMappedBlocks
{
public:
    static constexpr std::size_t kLimit = std::size_t(8) << 20;

    static CMappedBlocks& forThisThread()
    {
        static thread_local CMappedBlocks blocks;
        return blocks;
    }
    ~CMappedBlocks() { releaseAll(); }
    CMappedBlocks(const CMappedBlocks&) = delete;
    CMappedBlocks& operator=(const CMappedBlocks&) = delete;

    void* take(std::size_t size)
    {
        for (std::size_t i = mBlocks.size(); i-- > 0;)
        {
            if (mBlocks[i].second != size)
                continue;
            void* bytes = mBlocks[i].first;
            mBlocks[i] = mBlocks.back();
            mBlocks.pop_back();
            mBytes -= size;
            return bytes;
        }
        void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bytes == MAP_FAILED)
            throw std::bad_alloc();
        return bytes;
    }

    void give(void* bytes, std::size_t size) noexcept
    {
        if (mBytes + size <= kLimit && mBlocks.size() < mBlocks.capacity())
        {
            mBlocks.emplace_back(bytes, size);
            mBytes += size;
            return;
        }
        ::munmap(bytes, size);
    }

    void releaseAll() noexcept
    {
        for (const auto& block : mBlocks)
            ::munmap(block.first, block.second);
        mBlocks.clear();
        mBytes = 0;
    }

private:
    // Room for every block up front, so that giving one back never allocates.
    CMappedBlocks() { mBlocks.reserve(kLimit / COutputQueue::kMappedFrom); }

    std::vector<std::pair<void*, std::size_t>> mBlocks;
    std::size_t mBytes = 0;
};
}  // namespace

COutputQueue::CStorage::CStorage(std::size_t size) : mSize(roundUp(size))
{
    if (mSize < kMappedFrom)
    {
        mBytes = new std::uint8_t[mSize];
        return;
    }
    mBytes = static_cast<std::uint8_t*>(CMappedBlocks::forThisThread().take(mSize));
}

COutputQueue::CStorage& COutputQueue::CStorage::operator=(CStorage&& other) noexcept
{
    if (this != &other)
    {
        release();
        mBytes = other.mBytes;
        mSize = other.mSize;
        other.mBytes = nullptr;
    }
    return *this;
}

std::size_t COutputQueue::CStorage::roundUp(std::size_t size)
{
    if (size < kMappedFrom)
        return size;
    // Powers of two, so that a block given back fits the next queue that grows as far.
    std::size_t rounded = kMappedFrom;
    while (rounded < size)
        rounded *= 2;
    return rounded;
}

void COutputQueue::CStorage::release() noexcept
{
    if (!mBytes)
        return;
    if (mSize < kMappedFrom)
        delete[] mBytes;
    else
        CMappedBlocks::forThisThread().give(mBytes, mSize);
    mBytes = nullptr;
}

void COutputQueue::releaseSpareStorage() noexcept
{
    CMappedBlocks::forThisThread().releaseAll();
}

std::uint8_t* COutputQueue::makeRoom(std::size_t n)
{
    const std::size_t waiting = mTail - mHead;
    if (mHead != 0 && mHead >= waiting && mCapacity - waiting >= n)
    {
        // The sent part is at least as long as the rest: moving the rest costs less than the
        // sends that made the room.
        std::memmove(mStorage.get(), front(), waiting);
        mHead = 0;
        mTail = waiting;
        return mStorage.get() + mTail;
    }
    const std::size_t capacity = CStorage::roundUp(std::max({waiting + n, 2 * mCapacity, std::size_t(256)}));
    CStorage storage(capacity);
    if (waiting != 0)
        std::memcpy(storage.get(), front(), waiting);
    mStorage = std::move(storage);
    mCapacity = capacity;
    mHead = 0;
    mTail = waiting;
    return mStorage.get() + mTail;
}

void COutputQueue::addUncounted(std::size_t n)
{
    if (n == 0)
        return;
    if (mFirstSpan < mUncountedSpans.size() && mUncountedSpans.back().second == mAppended)
        mUncountedSpans.back().second += n;
    else
        mUncountedSpans.emplace_back(mAppended, mAppended + n);
    mUncounted += n;
}

std::size_t COutputQueue::flush(IByteStream& stream)
{
    mPeak = std::max(mPeak, pending());
    std::size_t sent = 0;
    while (mHead < mTail)
    {
        const std::size_t n = stream.write(front(), mTail - mHead);
        if (n == 0)
            break;  // the stream takes no more now
        consume(n);
        sent += n;
    }
    return sent;
}

void COutputQueue::consume(std::size_t n)
{
    mHead += n;
    const std::uint64_t sentTo = mSent + n;
    while (mFirstSpan < mUncountedSpans.size() && mUncountedSpans[mFirstSpan].first < sentTo)
    {
        auto& span = mUncountedSpans[mFirstSpan];
        const std::uint64_t end = std::min(span.second, sentTo);
        mUncounted -= static_cast<std::size_t>(end - span.first);
        if (end == span.second)
            ++mFirstSpan;
        else
            span.first = end;
    }
    if (mFirstSpan == mUncountedSpans.size())
    {
        mUncountedSpans.clear();
        mFirstSpan = 0;
    }
    mSent = sentTo;
    if (mHead == mTail)
        mHead = mTail = 0;  // empty: the next bytes start at the front again
}

void COutputQueue::takeOver(COutputQueue& other)
{
    // Empty, so every span of this queue is sent; the other's bytes are all counted.
    mStorage = std::move(other.mStorage);
    mCapacity = other.mCapacity;
    mHead = other.mHead;
    mTail = other.mTail;
    mAppended += pending();
    mPeak = std::max(mPeak, pending());
    other.mCapacity = 0;
    other.mHead = other.mTail = 0;
}

bool COutputQueue::endPass()
{
    const bool active = mAppended != mAppendedAtPassEnd || mSent != mSentAtPassEnd;
    const std::size_t peak = std::max(mPeak, pending());
    mAppendedAtPassEnd = mAppended;
    mSentAtPassEnd = mSent;
    mPeak = pending();
    if (!empty() || mCapacity <= kKeptRoom)
        return false;
    mHead = mTail = 0;
    if (!active)
    {
        mStorage = CStorage();
        mCapacity = 0;
        return false;
    }
    if (peak < mCapacity / 4)
    {
        // Empty, so nothing is copied.
        mCapacity = CStorage::roundUp(std::max(kKeptRoom, 2 * peak));
        mStorage = CStorage(mCapacity);
    }
    return mCapacity > kKeptRoom;
}
