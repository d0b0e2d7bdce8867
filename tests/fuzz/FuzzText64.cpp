// The 64-symbol text form: any bytes encode to a text that decodes to them; any text either
// fails with CText64Error or decodes to bytes whose text decodes to the same bytes again.

#include "tests/fuzz/FuzzCheck.h"
#include "transport/CByteVector.h"
#include "transport/Text64.h"

#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

Bytes decode(const std::uint8_t* text, std::size_t length)
{
    CByteVector vector(text, text + length);
    decodeText64(vector);
    return Bytes(vector.data(), vector.data() + vector.size());
}

Bytes roundTrip(const Bytes& bytes)
{
    std::string text;
    encodeText64(bytes.data(), bytes.size(), text);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    return decode(begin, text.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes bytes(data, data + size);
    FUZZ_CHECK(roundTrip(bytes) == bytes);

    Bytes decoded;
    try
    {
        decoded = decode(data, size);
    }
    catch (const CText64Error&)
    {
        return 0;
    }
    FUZZ_CHECK(roundTrip(decoded) == decoded);
    return 0;
}
