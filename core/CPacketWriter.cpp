/*
 * Fills a malloc-owned byte buffer with little-endian fields, variable-length integers,
 * zero-terminated strings and token references. In the packet form the buffer is allocated lazily,
 * and the first ensure call writes the header byte. Every write passes through ensure, directly or
 * via append, which clears the cached serial, checks the 32-bit size limit and grows the buffer.
 * append then returns the write position and advances mSize.
 */
#include "core/CPacketWriter.h"

#include "core/CToken.h"
#include "core/LittleEndian.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace
{
constexpr int32_t kInitialCapacity = 1024;

// 64 bits: at one serial per nanosecond this lasts five centuries, so a serial never repeats.
std::atomic<uint64_t> gLastSerial{0};
}  // namespace

uint64_t CPacketWriter::drawSerial()
{
    // fetch_add returns the value before the increment, so adding 1 makes the first serial 1 and
    // leaves 0 meaning unnamed. Relaxed order is enough because only distinctness matters.
    return gLastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Type 5 with sessionWide gives header (5 & 0x7F) | 0x80 = 0x85. Nothing is allocated here, so
// getData serves the header from mHeader until the first write.
CPacketWriter::CPacketWriter(tPacketType type, COutputAssocs* outputIds, bool sessionWide)
    : mHeader(static_cast<uint8_t>((static_cast<uint8_t>(type) & 0x7Fu) | (sessionWide ? 0x80u : 0u))),
      mOutputIds(outputIds)
{
}

CPacketWriter CPacketWriter::copyOf(const uint8_t* packet, int32_t size)
{
    // The header byte is split back into type and table bit. packet[0] is read unconditionally, so
    // size must be at least 1.
    CPacketWriter copy(static_cast<tPacketType>(packet[0] & 0x7Fu), nullptr, (packet[0] & 0x80u) != 0);
    if (size > 1)
        copy.writeBytes(packet + 1, size - 1);
    return copy;
}

CPacketWriter::CPacketWriter()
{
    mBuffer.reset(static_cast<uint8_t*>(std::malloc(kInitialCapacity)));
    if (!mBuffer)
        throw 0;
    mCapacity = kInitialCapacity;
}

CPacketWriter::CPacketWriter(CPacketWriter&& other) noexcept
    : mBuffer(std::move(other.mBuffer)), mCapacity(other.mCapacity), mSize(other.mSize),
      mHeader(other.mHeader), mOutputIds(std::move(other.mOutputIds)), mSerial(other.mSerial)
{
    // The source's buffer is null after the move, so this leaves it in the unallocated packet
    // form: getSize reports 1 and getData its header.
    other.mCapacity = 0;
    other.mSize = 0;
    other.mSerial = 0;
}

CPacketWriter& CPacketWriter::operator=(CPacketWriter&& other) noexcept
{
    if (this != &other)
    {
        mBuffer = std::move(other.mBuffer);
        mCapacity = other.mCapacity;
        mSize = other.mSize;
        mHeader = other.mHeader;
        mOutputIds = std::move(other.mOutputIds);
        mSerial = other.mSerial;
        other.mCapacity = 0;
        other.mSize = 0;
        other.mSerial = 0;
    }
    return *this;
}

void CPacketWriter::ensure(int32_t n)
{
    mSerial = 0;  // the caller is about to change the content
    if (n < 0)
        throw std::invalid_argument("CPacketWriter::ensure: negative size");
    if (n == 0)
        return;
    // The extra 1 reserves the header byte while the packet form has not allocated yet. The sum is
    // taken in 64 bits so it cannot overflow before the limit check.
    const int64_t needed = static_cast<int64_t>(mSize) + n + (mBuffer ? 0 : 1);
    if (needed > INT32_MAX)
        throw std::length_error("CPacketWriter: packet too large");
    if (needed <= mCapacity)
        return;

    if (!mBuffer)
    {
        // First write of the packet form: one allocation serves any packet whose writes each
        // ask for less than half a kilobyte.
        const int64_t capacity = n + 1 < 512 ? kInitialCapacity : 2 * (static_cast<int64_t>(n) + 1);
        const int32_t clamped = static_cast<int32_t>(capacity > INT32_MAX ? INT32_MAX : capacity);
        mBuffer.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(clamped))));
        if (!mBuffer)
            throw std::bad_alloc();
        mCapacity = clamped;
        // For example, a first writeU32 gives n + 1 = 5, so 1024 bytes are allocated; the header
        // sits at offset 0 and append returns offset 1.
        mBuffer.get()[0] = mHeader;
        mSize = 1;
        return;
    }

    int64_t capacity = mCapacity;
    // The buffer grows by two thirds per step: from 1024 with 1100 needed, 1024 + 682 = 1706.
    while (capacity < needed)
        capacity += (2 * capacity) / 3;
    if (capacity > INT32_MAX)
        capacity = INT32_MAX;
    void* grown = std::realloc(mBuffer.get(), static_cast<size_t>(capacity));
    if (!grown)
        throw std::bad_alloc();
    // realloc has already freed or reused the old block, so ownership is given up without freeing
    // before the new pointer is adopted.
    mBuffer.release();
    mBuffer.reset(static_cast<uint8_t*>(grown));
    mCapacity = static_cast<int32_t>(capacity);
}

uint8_t* CPacketWriter::append(int32_t n)
{
    ensure(n);
    // The pointer is taken after ensure because growth can move the buffer.
    uint8_t* out = mBuffer.get() + mSize;
    mSize += n;
    return out;
}

template <class T>
void CPacketWriter::writeArray(const T* values, int32_t n)
{
    if (n < 0 || static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T)) > INT32_MAX)
        throw std::length_error("CPacketWriter: array too large");
    uint8_t* out = append(n * static_cast<int32_t>(sizeof(T)));
    for (int32_t i = 0; i < n; ++i)
        LittleEndian::store(values[i], out + i * sizeof(T));
}

void CPacketWriter::writeU8(uint8_t value)
{
    *append(1) = value;
}

void CPacketWriter::writeU16(uint16_t value)
{
    LittleEndian::store<uint16_t>(value, append(2));
}

void CPacketWriter::writeU32(uint32_t value)
{
    LittleEndian::store<uint32_t>(value, append(4));
}

void CPacketWriter::writeU64(uint64_t value)
{
    LittleEndian::store<uint64_t>(value, append(8));
}

void CPacketWriter::writeBytes(const void* data, int32_t n)
{
    if (n == 0)
        return;
    if (n < 0)
        throw std::invalid_argument("CPacketWriter::writeBytes: negative size");
    std::memcpy(append(n), data, static_cast<size_t>(n));
}

void CPacketWriter::writeFloat(float value)
{
    static_assert(sizeof(float) == 4, "binary32 floats");
    LittleEndian::store(value, append(4));
}

void CPacketWriter::writeFloats(const float* values, int32_t n)
{
    writeArray(values, n);
}

void CPacketWriter::writeDouble(double value)
{
    static_assert(sizeof(double) == 8, "binary64 doubles");
    LittleEndian::store(value, append(8));
}

void CPacketWriter::writeDoubles(const double* values, int32_t n)
{
    writeArray(values, n);
}

void CPacketWriter::writeU16s(const uint16_t* values, int32_t n)
{
    writeArray(values, n);
}

void CPacketWriter::writeU32s(const uint32_t* values, int32_t n)
{
    writeArray(values, n);
}

void CPacketWriter::writeVarU32(uint32_t value)
{
    // Room for the longest form is reserved first, then only the bytes actually used are counted.
    ensure(kLongestVarU32);
    uint8_t* out = mBuffer.get() + mSize;
    int32_t length = 0;
    // The value is written in 7-bit groups, most significant first, with bit 7 set on every byte
    // but the last. For example, 300 gives 0x82 then 0x2C.
    if (value >= 0x10000000u)
        out[length++] = static_cast<uint8_t>((value >> 28) | 0x80u);
    if (value >= 0x200000u)
        out[length++] = static_cast<uint8_t>(((value >> 21) & 0x7Fu) | 0x80u);
    if (value >= 0x4000u)
        out[length++] = static_cast<uint8_t>(((value >> 14) & 0x7Fu) | 0x80u);
    if (value >= 0x80u)
        out[length++] = static_cast<uint8_t>(((value >> 7) & 0x7Fu) | 0x80u);
    out[length++] = static_cast<uint8_t>(value & 0x7Fu);
    mSize += length;
}

int32_t CPacketWriter::varU32Size(uint32_t value)
{
    int32_t size = 1;
    // Each started 7-bit group adds one byte: 300 stops at 2 after one shift, and 2^28 needs 5.
    for (; value >= 0x80u; value >>= 7)
        ++size;
    return size;
}

void CPacketWriter::writeZeroByte()
{
    writeU8(0);
}

void CPacketWriter::writeString(const std::string& text)
{
    // The limit keeps length + 1, which includes the terminator, within int32_t.
    if (text.size() >= static_cast<size_t>(INT32_MAX))
        throw std::length_error("CPacketWriter: string too large");
    const auto length = static_cast<int32_t>(text.size());
    uint8_t* out = append(length + 1);
    std::memcpy(out, text.data(), text.size());
    out[length] = 0;
}

void CPacketWriter::writeToken(CToken* token)
{
    if (mOutputIds.isNull())
        throw 0;
    if (!token)
        throw std::invalid_argument("CPacketWriter::writeToken: null token");
    uint32_t id = mOutputIds->getId(token);
    // A nonzero id is written alone. A 0 from getId leads to assignment and a definition
    // introduced by a 0 byte.
    if (id != 0)
    {
        writeVarU32(id);
        return;
    }
    // First use of the token with this table: the definition carries the name once.
    id = mOutputIds->assignId(token);
    writeZeroByte();
    writeVarU32(id);
    writeString(token->getName());
}

void CPacketWriter::writeToken(const std::string& name)
{
    if (mOutputIds.isNull())
        throw std::exception();
    writeToken(mOutputIds->getOrCreateToken(name));
}

void CPacketWriter::writeNullToken()
{
    // Unlike writeToken, this needs no id table; both zero bytes come from a single append.
    uint8_t* out = append(2);
    out[0] = 0;
    out[1] = 0;
}
