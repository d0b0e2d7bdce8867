// The chunk decoder of the HTTP tunnel on a chunked body that arrives in pieces, the way the
// request reader offers it: what the decoder leaves unused is offered again with the bytes that
// follow. Whatever the body holds, every value fits the bound, and how the body is split never
// changes the values, the end, or where the next request begins (see Outcome).

#include "tests/fuzz/CFuzzPieces.h"
#include "tests/fuzz/FuzzCheck.h"
#include "core/CRefPtr.h"
#include "transport/CHttpDecoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

const char kHeader[] = "POST /upload HTTP/1.1\r\nHost: zandrel\r\nTransfer-Encoding: chunked\r\n\r\n";

enum class tEnd
{
    StreamEnded,
    Finished,
    HttpError,
};

struct Outcome
{
    std::vector<Bytes> values;
    tEnd end = tEnd::StreamEnded;
    std::size_t rest = 0;  // bytes behind the last chunk, once finished

    bool operator==(const Outcome& other) const
    {
        // Malformed coding drops the values queued in the same call, so with an error one side
        // may have handed out more of them than the other, never others.
        if (end != other.end)
            return false;
        if (end != tEnd::HttpError)
            return values == other.values && rest == other.rest;
        const std::size_t common = std::min(values.size(), other.values.size());
        return std::equal(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(common),
                          other.values.begin());
    }
};

Outcome decode(const std::uint8_t* stream, std::size_t size, CFuzzPieces* pieces)
{
    CHttpDecoder decoder;
    decoder.parseHeader(reinterpret_cast<const std::uint8_t*>(kHeader), sizeof kHeader - 1);
    FUZZ_CHECK(decoder.getState() == CHttpDecoder::HeaderAccepted);
    FUZZ_CHECK(!decoder.hasContentLength());

    Outcome outcome;
    Bytes unused;
    std::size_t at = 0;
    try
    {
        while (at < size)
        {
            const std::size_t piece = pieces ? pieces->next(size - at) : size - at;
            unused.insert(unused.end(), stream + at, stream + at + piece);
            at += piece;
            std::size_t used = 0;
            bool finished = false;
            decoder.decodeChunked(unused.data(), unused.size(), used, finished);
            FUZZ_CHECK(used <= unused.size());
            unused.erase(unused.begin(), unused.begin() + static_cast<std::ptrdiff_t>(used));
            for (CRefPtr<CRefCountedByteVector> value = decoder.popPacket(); !value.isNull();
                 value = decoder.popPacket())
            {
                FUZZ_CHECK(value->size() <= CHttpDecoder::kMaxValueLength);
                outcome.values.emplace_back(value->data(), value->data() + value->size());
            }
            if (finished)
            {
                outcome.end = tEnd::Finished;
                outcome.rest = unused.size() + (size - at);
                break;
            }
        }
    }
    catch (const CHttpError&)
    {
        outcome.end = tEnd::HttpError;
    }
    return outcome;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkPiecesMatchWhole(data, size, decode, [](const Outcome& o) {
        return std::to_string(o.values.size()) + " values, end " + std::to_string(static_cast<int>(o.end)) +
               ", rest " + std::to_string(o.rest);
    });
    return 0;
}
