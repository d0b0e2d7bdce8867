#include "storage/StoredValue.h"

#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "state/BitVector.h"

#include <exception>

namespace
{

// A NUL inside a string would end it early when read back.
bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// Whether the value's members hold what its type and count promise. A stored value that broke
// this could not be read back, and one unreadable row would stop every later start-up.
bool isWellFormed(const CFieldValue& value)
{
    if (value.mCount < 0)
        return false;
    const int64_t elementSize = value.fixedElementSize();
    if (elementSize != 0)
    {
        const int64_t elements = value.isMultiValue() ? value.mCount : 1;
        return static_cast<int64_t>(value.mBytes.size()) == elements * elementSize;
    }
    switch (value.mType)
    {
    case tDataType::MFBool:
        return value.mBytes.size() >= BitVector::bytesFor(value.mCount);
    case tDataType::SFString:
        return !hasNul(value.mString);
    case tDataType::MFString:
        if (value.mStrings.size() < static_cast<size_t>(value.mCount))
            return false;
        for (int32_t i = 0; i < value.mCount; ++i)
            if (hasNul(value.mStrings[static_cast<size_t>(i)]))
                return false;
        return true;
    default:
        return false;  // no stored form
    }
}

// Reads one NUL-terminated string; a string that runs to the end of the bytes is malformed.
std::string readTerminatedString(CPacketReader& reader)
{
    const int32_t before = reader.getPosition();
    std::string text = reader.readString();
    if (reader.getPosition() == before)
        throw std::exception();  // no NUL before the end (an empty string still moves by one)
    return text;
}

CFieldValue decode(CPacketReader& reader)
{
    CFieldValue value;
    const uint8_t code = reader.readU8();
    // Element sizes are known for 0 to 36 only; 0 and the types without a stored form are
    // refused below.
    if (code > kLastDataType)
        throw std::exception();
    value.mType = static_cast<tDataType>(code);

    uint32_t count = 1;
    if (value.isMultiValue())
        count = reader.readU32();
    if (count > static_cast<uint32_t>(INT32_MAX))
        throw std::exception();
    const int64_t remaining = reader.getRemaining();

    const int64_t elementSize = value.fixedElementSize();
    if (elementSize != 0)
    {
        // Checked before anything is allocated: a corrupt count must not ask for gigabytes.
        const int64_t bytes = elementSize * count;
        if (bytes > remaining)
            throw std::exception();
        value.mBytes.resize(static_cast<size_t>(bytes));
        reader.readBytes(value.mBytes.data(), static_cast<int32_t>(bytes));
    }
    else
    {
        switch (value.mType)
        {
        case tDataType::MFBool:
        {
            const auto bytes = static_cast<int64_t>(BitVector::bytesFor(static_cast<int32_t>(count)));
            if (bytes > remaining)
                throw std::exception();
            value.mBytes.resize(static_cast<size_t>(bytes));
            reader.readBytes(value.mBytes.data(), static_cast<int32_t>(bytes));
            break;
        }
        case tDataType::SFString:
            value.mString = readTerminatedString(reader);
            break;
        case tDataType::MFString:
            // Every string takes at least its NUL.
            if (count > remaining)
                throw std::exception();
            value.mStrings.resize(count);
            for (std::string& text : value.mStrings)
                text = readTerminatedString(reader);
            break;
        default:
            throw std::exception();
        }
    }
    value.mCount = static_cast<int32_t>(count);
    return value;
}

}  // namespace

void writeStoredValue(const CFieldValue& value, CPacketWriter& writer)
{
    if (!isWellFormed(value))
        throw std::exception();

    writer.writeU8(static_cast<uint8_t>(value.mType));
    if (value.isMultiValue())
        writer.writeU32(static_cast<uint32_t>(value.mCount));

    if (value.fixedElementSize() != 0)
    {
        if (!value.mBytes.empty())
            writer.writeBytes(value.mBytes.data(), static_cast<int32_t>(value.mBytes.size()));
        return;
    }
    switch (value.mType)
    {
    case tDataType::MFBool:
    {
        const auto bytes = static_cast<int32_t>(BitVector::bytesFor(value.mCount));
        if (bytes != 0)
            writer.writeBytes(value.mBytes.data(), bytes);
        break;
    }
    case tDataType::SFString:
        writer.writeString(value.mString);
        break;
    case tDataType::MFString:
        for (int32_t i = 0; i < value.mCount; ++i)
            writer.writeString(value.mStrings[static_cast<size_t>(i)]);
        break;
    default:
        break;  // refused by isWellFormed
    }
}

CFieldValue readStoredValue(const uint8_t* data, int32_t size)
{
    if (size < 0 || (size > 0 && !data))
        throw std::exception();
    // The reader only reads; it wants writable bytes because transports decipher in place.
    CPacketReader reader(const_cast<uint8_t*>(data), size);
    try
    {
        return decode(reader);
    }
    catch (int)
    {
        // The reader's end-of-data signal: the value is shorter than its encoding requires.
        throw std::exception();
    }
}
