// The stored form of field values: any bytes either are refused or decode to a value that can be
// written again, and whose written form decodes and writes to the very same bytes.

#include "core/CPacketWriter.h"
#include "state/CFieldValue.h"
#include "storage/StoredValue.h"
#include "tests/fuzz/FuzzCheck.h"

#include <exception>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

Bytes write(const CFieldValue& value)
{
    CPacketWriter writer;
    try
    {
        writeStoredValue(value, writer);
    }
    catch (const std::exception&)
    {
        FUZZ_CHECK(!"a value that was read back must be writable");
    }
    return Bytes(writer.getData(), writer.getData() + writer.getSize());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0x7FFFFFFF)
        return 0;
    CFieldValue value;
    try
    {
        value = readStoredValue(data, static_cast<std::int32_t>(size));
    }
    catch (const std::exception&)
    {
        return 0;
    }
    const Bytes stored = write(value);
    // Bytes behind the payload are dropped; nothing is ever added.
    FUZZ_CHECK(stored.size() <= size);
    const Bytes again = write(readStoredValue(stored.data(), static_cast<std::int32_t>(stored.size())));
    FUZZ_CHECK(again == stored);
    return 0;
}
