#pragma once

#include "core/COutputAssocs.h"
#include "core/CRefPtr.h"
#include "core/ProtocolEnums.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

class CToken;

// Builds one outgoing packet, or one stored field value, in a growable byte buffer, with the
// encodings that CPacketReader reads. Used by one thread (the network thread).
//
// Packet form: byte 0 is the header, (type & 0x7F) | 0x80 when the packet's token ids belong to
// the session-wide output table; the fields follow as written, without length or padding. No
// memory is allocated before the first write; the first allocation is 1024 bytes (or twice the
// first write when that is large), and the buffer then grows by about five thirds at a time.
//
// Headerless form (stored values): a 1024-byte buffer from the start, no header byte, no id
// table.
//
// Sending a packet does not change the writer, so one writer can be sent to several clients.
class CPacketWriter
{
public:
    // Packet form over the id table whose ids this packet's token references use.
    // sessionWide sets header bit 7: the ids belong to the session-wide table.
    CPacketWriter(tPacketType type, COutputAssocs* outputIds, bool sessionWide);
    // Headerless form. Throws the integer 0 when its 1024 bytes cannot be allocated.
    CPacketWriter();

    // A packet for one client: that client's table, bit 7 clear.
    static CPacketWriter initClientPacket(tPacketType type, COutputAssocs* clientIds)
    {
        return CPacketWriter(type, clientIds, false);
    }
    // A packet relayed to several clients: the session-wide table, bit 7 set.
    static CPacketWriter initBroadcastPacket(tPacketType type, COutputAssocs* sessionIds)
    {
        return CPacketWriter(type, sessionIds, true);
    }

    // A writer of the packet whose bytes these are (header byte first), without an id table: a
    // packet written already, kept to be sent later. Throws std::bad_alloc.
    static CPacketWriter copyOf(const uint8_t* packet, int32_t size);

    // Writers are not copied (a copy would duplicate the buffer ownership); they can be moved.
    CPacketWriter(const CPacketWriter&) = delete;
    CPacketWriter& operator=(const CPacketWriter&) = delete;
    CPacketWriter(CPacketWriter&& other) noexcept;
    CPacketWriter& operator=(CPacketWriter&& other) noexcept;
    ~CPacketWriter() = default;

    // Bytes written, header included: 1 in the packet form before the first write.
    int32_t getSize() const { return mBuffer ? mSize : 1; }
    // The first byte; before the first write of the packet form, the header alone.
    const uint8_t* getData() const { return mBuffer ? mBuffer.get() : &mHeader; }
    // Bytes allocated (0 before the first write of the packet form).
    int32_t getCapacity() const { return mCapacity; }

    // Names the writer's content as it is now. Two equal serials mean the same writer with the
    // same bytes: every change makes the next call draw a new serial, and no serial is ever drawn
    // twice (by any writer, on any thread). A frame builder recognises a packet it has already
    // enciphered by its serial instead of comparing its bytes. Never 0. The first call after a
    // change takes one atomic increment; later calls read a member.
    uint64_t getSerial() const
    {
        if (mSerial == 0)
            mSerial = drawSerial();
        return mSerial;
    }

    // Makes room for n more bytes. Throws std::bad_alloc when the buffer cannot grow, and
    // std::length_error when the packet would pass 2^31 - 1 bytes.
    void ensure(int32_t n);

    void writeU8(uint8_t value);
    void writeU16(uint16_t value);
    void writeU32(uint32_t value);
    void writeU64(uint64_t value);
    void writeBytes(const void* data, int32_t n);
    void writeFloat(float value);
    void writeFloats(const float* values, int32_t n);
    void writeDouble(double value);
    void writeDoubles(const double* values, int32_t n);
    void writeU16s(const uint16_t* values, int32_t n);
    void writeU32s(const uint32_t* values, int32_t n);
    // The shortest form, 1 to 5 bytes (room for 5 is asked).
    void writeVarU32(uint32_t value);
    // The bytes writeVarU32 writes for the value: 1 to kLongestVarU32.
    static int32_t varU32Size(uint32_t value);
    static constexpr int32_t kLongestVarU32 = 5;
    void writeZeroByte();
    // The string's bytes and a 0 byte.
    void writeString(const std::string& text);
    // A token reference with this packet's id table: on the token's first use with the table,
    // 0, the newly assigned id and the name; afterwards the id alone.
    // Throws the integer 0 without an id table, std::invalid_argument for a null token.
    void writeToken(CToken* token);
    // The token of that name (created in the dictionary when new), written as above.
    // Throws std::exception (no message) without an id table.
    void writeToken(const std::string& name);
    // Two 0 bytes: no node, or the end of a list of token references.
    void writeNullToken();

private:
    struct FreeDeleter
    {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    // Room for n bytes, then returns where they go and counts them as written.
    uint8_t* append(int32_t n);
    template <class T> void writeArray(const T* values, int32_t n);
    static uint64_t drawSerial();

    std::unique_ptr<uint8_t, FreeDeleter> mBuffer;
    int32_t mCapacity = 0;
    int32_t mSize = 0;
    uint8_t mHeader = 0;
    CRefPtr<COutputAssocs> mOutputIds;
    // 0 while not named since the last change; every write goes through ensure, which clears it.
    mutable uint64_t mSerial = 0;
};
