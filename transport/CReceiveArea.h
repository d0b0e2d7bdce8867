#pragma once

#include "transport/CNativeFrameCodec.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The bytes received on one connection and not yet consumed, always at the start of a fixed
// area of kCapacity bytes (allocated once, so a read costs no allocation). Native frames and
// HTTP requests alike must fit it whole: a frame or request that fills the area without ending
// can never complete, and the connection ends when the next receive finds no room.
// Owned by its connection; network thread only.
class CReceiveArea
{
public:
    // One escaped frame of the largest size.
    static constexpr std::size_t kCapacity = CNativeFrameCodec::kMaxFrame;

    CReceiveArea();
    CReceiveArea(const CReceiveArea&) = delete;
    CReceiveArea& operator=(const CReceiveArea&) = delete;

    // Where the next received bytes go, and how many fit; 0 when the area is full.
    std::uint8_t* space() { return mBytes.get() + mPending; }
    std::size_t room() const { return kCapacity - mPending; }
    // Counts n bytes written at space() as received (n <= room()).
    void commit(std::size_t n) { mPending += n; }

    // The pending bytes, from the start of the area.
    std::uint8_t* data() { return mBytes.get(); }
    const std::uint8_t* data() const { return mBytes.get(); }
    std::size_t pending() const { return mPending; }

    // Drops the first n pending bytes (n <= pending()), moving the rest to the start.
    void consume(std::size_t n);

private:
    std::unique_ptr<std::uint8_t[]> mBytes;
    std::size_t mPending = 0;
};
