#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

class IByteStream;

// The bytes one connection has produced and its socket has not yet taken, in the order they were
// produced: frames, HTTP chunks and lines alike. Nothing is ever reordered or dropped; the bytes
// leave through flush() only, whole or in part, front first, to the connection's IByteStream.
//
// Appending: append() copies; reserve() and commit() let a writer put a frame, or a frame's
// prefix and trailer, straight into the queue's storage. The pending bytes are moved to the
// front only when room runs out behind them and the sent part is at least as long as the rest
// (the move then costs less than the sends that made the room), otherwise the storage grows.
//
// The bound: counted() is what the connection holds for a reader that falls behind; fits() says
// whether more would pass the bound given at construction. Bytes appended as uncounted (packets
// that the connection asked for because the socket was draining) are held but never counted.
// The queue never refuses an append itself: the caller checks fits() and decides what passing
// the bound means.
//
// Capacity: a connection that sends in every pass keeps its storage across passes, so that a busy
// connection does not free and regrow it once per pass. Storage beyond kKeptRoom is freed at the
// end of a pass in which the queue neither took nor sent a byte (endPass), so a quiet connection
// holds at most kKeptRoom after a burst. A pass that needed less than a quarter of the storage
// shrinks it to twice what it needed (at least kKeptRoom): a burst's storage is not kept by a
// connection that goes on with a trickle, and steady traffic never shrinks and regrows it.
// Storage of kMappedFrom bytes or more is mapped from the system directly, in powers of two:
// freed, it goes back instead of leaving a hole in the heap that a burst of logins would leave
// behind. A few freed blocks are kept per thread for the next queue that grows as far, until the
// thread's queues go quiet (releaseSpareStorage): queues that grow and shrink with the traffic
// do not fault in fresh pages each time.
//
// Owned by its connection; network thread only. Not copyable.
class COutputQueue
{
public:
    // The most storage a quiet connection keeps: a relay pass needs far less.
    static constexpr std::size_t kKeptRoom = std::size_t(4) << 10;

    explicit COutputQueue(std::size_t bound) : mBound(bound) {}
    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    std::size_t pending() const { return mTail - mHead; }
    bool empty() const { return mTail == mHead; }
    // Pending bytes that count against the bound.
    std::size_t counted() const { return pending() - mUncounted; }
    std::size_t bound() const { return mBound; }
    // Whether n more counted bytes stay within the bound, with `elsewhere` counted bytes that the
    // connection holds outside this queue.
    bool fits(std::size_t n, std::size_t elsewhere = 0) const { return counted() + elsewhere + n <= mBound; }

    // Room for at least n bytes behind the pending ones. The pointer is valid until the next
    // reserve, append or flush. Throws std::bad_alloc.
    std::uint8_t* reserve(std::size_t n)
    {
        return mCapacity - mTail >= n ? mStorage.get() + mTail : makeRoom(n);
    }
    // Appends the first n bytes written at reserve()'s pointer (n no more than was reserved).
    void commit(std::size_t n, bool counted = true)
    {
        if (!counted)
            addUncounted(n);
        mTail += n;
        mAppended += n;
    }
    void append(const std::uint8_t* data, std::size_t n, bool counted = true)
    {
        // One copy into room that is mostly there already: a relay costs no call beyond it.
        std::memcpy(reserve(n), data, n);
        commit(n, counted);
    }

    // Asks for the line that the next append writes, ahead of time (a hint; changes nothing).
    void prefetchTail() const { __builtin_prefetch(mStorage.get() + mTail, 1); }
    // The pending bytes, pending() of them, valid until the next reserve, append or flush.
    const std::uint8_t* data() const { return mStorage.get() + mHead; }

    // Writes as much of the pending bytes as the stream takes now; returns how many it took (0
    // when it would block). Throws what the stream throws; the bytes not taken stay pending.
    std::size_t flush(IByteStream& stream);

    // Takes the other queue's pending bytes and storage, leaving it empty, without copying.
    // This queue must be empty, and the other's bytes all counted.
    void takeOver(COutputQueue& other);

    // The end of a network pass. When the queue is empty and holds more than kKeptRoom: frees the
    // storage when the queue took and sent nothing since the last endPass, and shrinks it when
    // it never held a quarter of it since then. Returns true while the queue is empty but keeps
    // more than kKeptRoom, so a later endPass may still free it: the caller arranges for one
    // after a pass of its own.
    bool endPass();

    std::size_t capacity() const { return mCapacity; }

    // Gives the mapped blocks that this thread's queues freed and keep for reuse back to the
    // system: for when no queue of the thread holds spare storage any more.
    static void releaseSpareStorage() noexcept;

    // The smallest storage that is mapped rather than taken from the heap.
    static constexpr std::size_t kMappedFrom = std::size_t(16) << 10;

private:
    // Bytes from the heap or, from kMappedFrom on, mapped. Throws std::bad_alloc.
    class CStorage
    {
    public:
        CStorage() = default;
        explicit CStorage(std::size_t size);
        ~CStorage() { release(); }
        CStorage(CStorage&& other) noexcept : mBytes(other.mBytes), mSize(other.mSize) { other.mBytes = nullptr; }
        CStorage& operator=(CStorage&& other) noexcept;
        std::uint8_t* get() const { return mBytes; }
        // What a request for `size` bytes gets: whole pages when mapped.
        static std::size_t roundUp(std::size_t size);

    private:
        void release() noexcept;
        std::uint8_t* mBytes = nullptr;
        std::size_t mSize = 0;
    };

    std::uint8_t* front() { return mStorage.get() + mHead; }
    // reserve() when the room behind the pending bytes is short.
    std::uint8_t* makeRoom(std::size_t n);
    void addUncounted(std::size_t n);
    // The first n pending bytes have been sent.
    void consume(std::size_t n);

    // First, and together in 64 bytes: all that an append and fits() read.
    CStorage mStorage;
    std::size_t mCapacity = 0;
    std::size_t mHead = 0;  // first pending byte in mStorage
    std::size_t mTail = 0;  // one past the last
    // Positions in the stream of all bytes ever appended (they never wrap in practice), so that
    // uncounted spans can be told apart from counted ones as the front leaves.
    std::uint64_t mAppended = 0;
    std::size_t mUncounted = 0;  // pending bytes inside the uncounted spans
    std::size_t mBound;

    std::uint64_t mSent = 0;
    // [begin, end), in order; a vector, as few are pending at once and an idle connection then
    // holds no block for them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mUncountedSpans;
    std::size_t mFirstSpan = 0;  // the spans before it are sent
    // Since the last endPass: the most bytes pending (looked at where they peak, before a send),
    // and where the stream stood then, to tell whether bytes came or went.
    std::size_t mPeak = 0;
    std::uint64_t mAppendedAtPassEnd = 0;
    std::uint64_t mSentAtPassEnd = 0;
};
