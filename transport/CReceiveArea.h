#pragma once

#include "transport/CNativeFrameCodec.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The bytes received on one connection and not yet consumed, always at the start of an area of
// kCapacity bytes. Native frames and HTTP requests alike must fit it whole: a frame or request
// that fills the area without ending can never complete, and the connection ends when the next
// receive finds no room.
//
// Memory: a connection reads into its network thread's receive buffer (one per thread, shared by
// all its connections), borrowed between borrowThreadBuffer() and park(). park() keeps only the
// bytes of a frame or request that waits for more, in a block of their own size; a connection
// that waits for nothing holds no receive memory at all. Used without borrowing (a reader tested
// on its own), the area takes a block of kCapacity bytes of its own on the first receive.
//
// Owned by its connection; network thread only. One area of a thread borrows its buffer at a
// time: a connection parks before the thread reads for any other.
class CReceiveArea
{
public:
    // One escaped frame of the largest size.
    static constexpr std::size_t kCapacity = CNativeFrameCodec::kMaxFrame;

    CReceiveArea() = default;
    ~CReceiveArea();
    CReceiveArea(const CReceiveArea&) = delete;
    CReceiveArea& operator=(const CReceiveArea&) = delete;

    // Moves the pending bytes to the start of the calling thread's receive buffer and works there
    // until park(). Throws std::logic_error when another area of this thread has it.
    void borrowThreadBuffer();
    // Gives the thread's buffer back, keeping the pending bytes (if any) in a block of their own.
    void park();

    // Where the next received bytes go, and how many fit; room() is 0 when the area is full.
    std::uint8_t* space();
    std::size_t room() const { return kCapacity - mPending; }
    // Counts n bytes written at space() as received (n <= room()).
    void commit(std::size_t n) { mPending += n; }

    // The pending bytes, from the start of the area (null when none is pending and nothing was
    // ever received).
    std::uint8_t* data() { return mBytes; }
    const std::uint8_t* data() const { return mBytes; }
    std::size_t pending() const { return mPending; }

    // Drops the first n pending bytes (n <= pending()), moving the rest to the start.
    void consume(std::size_t n);

    // The bytes this area holds of its own now (for memory accounting and tests).
    std::size_t ownedBytes() const { return mOwnSize; }

private:
    // Own storage of at least n bytes, the pending ones kept.
    void ownAtLeast(std::size_t n);

    std::uint8_t* mBytes = nullptr;  // the thread's buffer while borrowed, else mOwn
    std::unique_ptr<std::uint8_t[]> mOwn;
    std::size_t mOwnSize = 0;
    std::size_t mPending = 0;
    bool mBorrowed = false;
};
