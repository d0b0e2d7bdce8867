/*
 * Keeps a connection's pending bytes either in the thread's shared buffer, claimed through its
 * holder pointer, or in a block of its own. Borrowing moves the bytes in and parking moves them
 * out; space gives a full-size block of its own when nothing is borrowed.
 */
#include "transport/CReceiveArea.h"

#include <cstring>
#include <stdexcept>

namespace
{
struct CThreadBuffer
{
    // Each thread allocates its kCapacity buffer on first use and keeps it for the thread's
    // lifetime.
    std::unique_ptr<std::uint8_t[]> mBytes{new std::uint8_t[CReceiveArea::kCapacity]};
    const CReceiveArea* mHolder = nullptr;
};

CThreadBuffer& threadBuffer()
{
    static thread_local CThreadBuffer buffer;
    return buffer;
}
}  // namespace

CReceiveArea::~CReceiveArea()
{
    // A connection that ends inside a receive still holds the thread's buffer.
    if (mBorrowed)
        threadBuffer().mHolder = nullptr;
}

void CReceiveArea::borrowThreadBuffer()
{
    CThreadBuffer& buffer = threadBuffer();
    // Borrowing again from the same area does nothing; only a borrow by another area is refused.
    if (mBorrowed)
        return;
    if (buffer.mHolder)
        throw std::logic_error("the thread's receive buffer is borrowed twice");
    if (mPending != 0)
        std::memcpy(buffer.mBytes.get(), mBytes, mPending);
    // The pending bytes now live in the thread's buffer, so the area's own block is freed.
    mOwn.reset();
    mOwnSize = 0;
    mBytes = buffer.mBytes.get();
    buffer.mHolder = this;
    mBorrowed = true;
}

void CReceiveArea::park()
{
    if (!mBorrowed)
        return;
    std::uint8_t* borrowed = mBytes;
    mBytes = nullptr;
    mBorrowed = false;
    threadBuffer().mHolder = nullptr;
    if (mPending == 0)
        return;
    // Exactly the waiting bytes: most partial frames are a few bytes to a few KiB.
    mOwn.reset(new std::uint8_t[mPending]);
    mOwnSize = mPending;
    std::memcpy(mOwn.get(), borrowed, mPending);
    mBytes = mOwn.get();
}

std::uint8_t* CReceiveArea::space()
{
    if (!mBorrowed)
        ownAtLeast(kCapacity);
    return mBytes + mPending;
}

void CReceiveArea::ownAtLeast(std::size_t n)
{
    if (mOwnSize >= n)
        return;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[n]);
    if (mPending != 0)
        std::memcpy(bytes.get(), mBytes, mPending);
    mOwn = std::move(bytes);
    mOwnSize = n;
    mBytes = mOwn.get();
}

void CReceiveArea::consume(std::size_t n)
{
    if (n == 0)
        return;
    // memmove is used because the remaining bytes overlap their new place.
    std::memmove(mBytes, mBytes + n, mPending - n);
    mPending -= n;
}
