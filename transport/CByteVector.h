#pragma once

#include "core/CRefCountible.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The HTTP tunnel's growable byte buffer. Plain value type; one owner, one thread at a time.
class CByteVector
{
public:
    CByteVector() = default;
    // A copy of the bytes [begin, end).
    CByteVector(const std::uint8_t* begin, const std::uint8_t* end) : mBytes(begin, end) {}

    void append(const std::uint8_t* begin, const std::uint8_t* end) { mBytes.insert(mBytes.end(), begin, end); }
    // Drops the first n bytes (n <= size()), moving the rest to the front.
    void eraseFront(std::size_t n) { mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(n)); }
    // New bytes, when the size grows, are 0.
    void resize(std::size_t n) { mBytes.resize(n); }
    void clear() { mBytes.clear(); }

    std::uint8_t* data() { return mBytes.data(); }
    const std::uint8_t* data() const { return mBytes.data(); }
    std::size_t size() const { return mBytes.size(); }
    bool empty() const { return mBytes.empty(); }

private:
    std::vector<std::uint8_t> mBytes;
};

// A byte buffer that several holders share through CRefPtr: one packet uploaded through the
// HTTP tunnel, first as its text, then decoded in place to its bytes.
class CRefCountedByteVector : public CRefCountible, public CByteVector
{
public:
    using CByteVector::CByteVector;
};
