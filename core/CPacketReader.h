#pragma once

#include "core/CInputAssocs.h"
#include "core/CRefPtr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CToken;

// A read cursor over the bytes of one received packet or one stored field value. Reads in place;
// only strings are copied out. Used by one thread at a time (the network thread for packets, the
// main thread for values loaded at start-up).
//
// Wire encodings: integers little-endian, unaligned; floats IEEE 754 little-endian, copied
// without conversion; varU32 in 7-bit groups, most significant first, bit 7 set while more
// bytes follow; strings NUL-terminated; token references a varU32 id, or 0 then a definition.
//
// Malformed data throws the integer 0 (an int exception of value 0) and no memory outside the
// buffer is touched: a read past the end of the bytes, a varU32 that does not fit in 32 bits, an
// unbound token id, a token definition with id 0 or an id the id table refuses. The position
// then stays behind the bytes already consumed. A string without its NUL is no error: it reads
// as the empty string and the position does not move.
class CPacketReader
{
public:
    // An empty reader: no bytes.
    CPacketReader();
    // Reads the caller's bytes without owning them; the caller keeps them alive and unmoved
    // while the reader exists. The bytes are writable (getData) so that a transport can decipher
    // in place. Throws std::invalid_argument for a negative size.
    CPacketReader(uint8_t* data, int32_t size, CInputAssocs* inputIds = nullptr);
    // Reads the vector's bytes without owning them (the vector must not change meanwhile).
    explicit CPacketReader(std::vector<uint8_t>& bytes, CInputAssocs* inputIds = nullptr);
    // Allocates and owns a buffer of size bytes; its address goes out through dataOut so that the
    // caller fills it. Throws std::invalid_argument for a negative size.
    explicit CPacketReader(int32_t size, CInputAssocs* inputIds = nullptr, uint8_t** dataOut = nullptr);

    // A reader is not copied; moving hands over bytes, size, position, id table and ownership
    // (the source keeps its pointer but no longer owns the bytes).
    CPacketReader(const CPacketReader&) = delete;
    CPacketReader& operator=(const CPacketReader&) = delete;
    CPacketReader(CPacketReader&& other) noexcept;
    CPacketReader& operator=(CPacketReader&& other) noexcept;
    ~CPacketReader();

    // Binds the table that turns received token ids into tokens (the sender's).
    void setInputAssocs(CInputAssocs* inputIds);

    uint8_t* getData() { return mData; }
    const uint8_t* getData() const { return mData; }
    // Readable bytes.
    int32_t getSize() const { return mSize; }
    // Index of the next byte to read.
    int32_t getPosition() const { return mPosition; }
    // Bytes left behind the position (0 when the position stands at or past the end).
    int32_t getRemaining() const { return mPosition < mSize ? mSize - mPosition : 0; }

    // Shrinks the readable size by n bytes (a frame trailer); the position is untouched.
    // Throws the integer 0 when n is negative or more than the size.
    void dropTail(int32_t n);

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    void readBytes(void* destination, int32_t n);
    float readFloat();
    void readFloats(float* destination, int32_t n);
    double readDouble();
    void readDoubles(double* destination, int32_t n);
    void readU16s(uint16_t* destination, int32_t n);
    void readU32s(uint32_t* destination, int32_t n);
    uint32_t readVarU32();
    std::string readString();
    // A token reference, resolved through the bound CInputAssocs; never null (the table keeps the
    // token alive while the packet is handled). Throws the integer 0 when no table is bound.
    CToken* readToken();

private:
    // Throws the integer 0 unless n more bytes can be read; returns the first of them and
    // advances the position past them.
    const uint8_t* take(int32_t n);
    // n little-endian elements of sizeof(T) bytes each, into destination.
    template <class T> void readArray(T* destination, int32_t n);

    CRefPtr<CInputAssocs> mInputIds;
    std::unique_ptr<uint8_t[]> mOwned;  // set when the reader allocated its bytes itself
    uint8_t* mData = nullptr;
    int32_t mSize = 0;
    int32_t mPosition = 0;
};
