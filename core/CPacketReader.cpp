/*
 * Implements the read cursor: every fixed-size and array read goes through take, which checks the
 * requested bytes against mSize and advances mPosition, so no read reaches past the readable
 * bytes. Constructors reject negative sizes, and the reader owns its bytes only when it allocated
 * them itself. readToken builds on readVarU32 and readString and resolves ids through the bound
 * CInputAssocs.
 */
#include "core/CPacketReader.h"

#include "core/CToken.h"
#include "core/LittleEndian.h"

#include <cstring>
#include <stdexcept>

namespace
{
// Runs before the size is stored or used to allocate: a negative size cast to size_t would request
// a huge buffer.
int32_t checkedSize(int32_t size)
{
    if (size < 0)
        throw std::invalid_argument("CPacketReader: negative size");
    return size;
}
}  // namespace

CPacketReader::CPacketReader() = default;

CPacketReader::CPacketReader(uint8_t* data, int32_t size, CInputAssocs* inputIds)
    : mInputIds(inputIds), mData(data), mSize(checkedSize(size))
{
}

// The size is cast before the check, but an oversized vector throws before construction completes,
// so the cut-down size is never used.
CPacketReader::CPacketReader(std::vector<uint8_t>& bytes, CInputAssocs* inputIds)
    : mInputIds(inputIds), mData(bytes.empty() ? nullptr : bytes.data()),
      mSize(static_cast<int32_t>(bytes.size()))
{
    if (bytes.size() > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument("CPacketReader: packet too large");
}

// checkedSize runs in mOwned's initializer, which comes before mSize in member order, so a
// negative size never reaches mSize.
CPacketReader::CPacketReader(int32_t size, CInputAssocs* inputIds, uint8_t** dataOut)
    : mInputIds(inputIds), mOwned(new uint8_t[static_cast<size_t>(checkedSize(size))]),
      mData(mOwned.get()), mSize(size)
{
    if (dataOut)
        *dataOut = mData;
}

CPacketReader::CPacketReader(CPacketReader&& other) noexcept
    : mInputIds(other.mInputIds), mOwned(std::move(other.mOwned)), mData(other.mData),
      mSize(other.mSize), mPosition(other.mPosition)
{
}

// Replacing mOwned frees any buffer this reader owned before; the source keeps its mData pointer
// but no longer owns it.
CPacketReader& CPacketReader::operator=(CPacketReader&& other) noexcept
{
    if (this != &other)
    {
        mInputIds = other.mInputIds;
        mOwned = std::move(other.mOwned);
        mData = other.mData;
        mSize = other.mSize;
        mPosition = other.mPosition;
    }
    return *this;
}

CPacketReader::~CPacketReader() = default;

void CPacketReader::setInputAssocs(CInputAssocs* inputIds)
{
    mInputIds.assign(inputIds);
}

void CPacketReader::dropTail(int32_t n)
{
    if (n < 0 || n > mSize)
        throw 0;
    // The size may drop below the position; getRemaining then reports 0 and take throws even for n
    // == 0.
    mSize -= n;
}

const uint8_t* CPacketReader::take(int32_t n)
{
    // 64-bit arithmetic: neither a negative n nor a huge one can slip past the end.
    if (n < 0 || static_cast<int64_t>(mPosition) + n > mSize)
        throw 0;
    const uint8_t* first = mData + mPosition;
    mPosition += n;
    return first;
}

template <class T>
void CPacketReader::readArray(T* destination, int32_t n)
{
    // The byte count is checked in 64 bits first: 600,000,000 doubles would need 4.8e9 bytes,
    // which would overflow the int32 multiplication below.
    if (n < 0 || static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T)) > INT32_MAX)
        throw 0;
    const uint8_t* bytes = take(n * static_cast<int32_t>(sizeof(T)));
    // Loaded one element at a time because the bytes need not be aligned for T.
    for (int32_t i = 0; i < n; ++i)
        destination[i] = LittleEndian::load<T>(bytes + i * sizeof(T));
}

uint8_t CPacketReader::readU8()
{
    return *take(1);
}

uint16_t CPacketReader::readU16()
{
    return LittleEndian::load<uint16_t>(take(2));
}

uint32_t CPacketReader::readU32()
{
    return LittleEndian::load<uint32_t>(take(4));
}

uint64_t CPacketReader::readU64()
{
    return LittleEndian::load<uint64_t>(take(8));
}

void CPacketReader::readBytes(void* destination, int32_t n)
{
    const uint8_t* bytes = take(n);
    // Skipped for n == 0, so an empty reader's null data never reaches memcpy.
    if (n > 0)
        std::memcpy(destination, bytes, static_cast<size_t>(n));
}

float CPacketReader::readFloat()
{
    static_assert(sizeof(float) == 4, "binary32 floats");
    return LittleEndian::load<float>(take(4));
}

void CPacketReader::readFloats(float* destination, int32_t n)
{
    readArray(destination, n);
}

double CPacketReader::readDouble()
{
    static_assert(sizeof(double) == 8, "binary64 doubles");
    return LittleEndian::load<double>(take(8));
}

void CPacketReader::readDoubles(double* destination, int32_t n)
{
    readArray(destination, n);
}

void CPacketReader::readU16s(uint16_t* destination, int32_t n)
{
    readArray(destination, n);
}

void CPacketReader::readU32s(uint32_t* destination, int32_t n)
{
    readArray(destination, n);
}

uint32_t CPacketReader::readVarU32()
{
    uint8_t b = readU8();
    uint32_t value = b & 0x7Fu;
    if ((b & 0x80u) == 0)
        return value;
    b = readU8();
    // Example: 0x81 0x00 gives 1, then 1 * 128 + 0 = 128.
    value = value * 128u + (b & 0x7Fu);
    while (b & 0x80u)
    {
        b = readU8();
        // Leading empty groups (0x80) are allowed in any number; a value that would lose bits
        // in the shift is not.
        if (value > 0x1FFFFFFu)
            throw 0;
        value = value * 128u + (b & 0x7Fu);
    }
    return value;
}

std::string CPacketReader::readString()
{
    if (mPosition >= mSize)
        return std::string();
    const uint8_t* start = mData + mPosition;
    // The search is limited to the remaining bytes, so a missing NUL never leads past the end.
    const void* nul = std::memchr(start, 0, static_cast<size_t>(mSize - mPosition));
    if (!nul)
        return std::string();
    const auto length = static_cast<const uint8_t*>(nul) - start;
    // Moves past the NUL as well, ready for the next field.
    mPosition += static_cast<int32_t>(length) + 1;
    return std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(length));
}

CToken* CPacketReader::readToken()
{
    if (mInputIds.isNull())
        throw 0;
    const uint32_t id = readVarU32();
    // A nonzero id must already be bound in the table; 0 announces a definition: a new nonzero id,
    // then the name.
    if (id != 0)
    {
        CToken* token = mInputIds->lookup(id);
        if (!token)
            throw 0;
        return token;
    }
    const uint32_t newId = readVarU32();
    if (newId == 0)
        throw 0;
    const std::string name = readString();
    return mInputIds->add(name, newId);
}
