// Cuts HTTP tunnel requests out of a byte stream that arrives in pieces. Whatever the stream
// holds, the reader yields only packets that fit the receive area, or one of the errors that end
// the connection, and how the stream is split never changes what it yields (see Outcome).

#include "tests/fuzz/CFuzzPieces.h"
#include "tests/fuzz/FuzzCheck.h"
#include "transport/CHttpDecoder.h"
#include "transport/CHttpRequestReader.h"
#include "transport/CReceiveArea.h"
#include "transport/Text64.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace
{
enum class tEnd
{
    StreamEnded,
    HeaderRejected,
    BodyRejected,
    // Malformed line ends, chunk coding or packet text. One end: with the text of a value
    // decoded only when it is handed out, which of two faults in one read comes first depends
    // on the split, and either ends the connection alike.
    CodingError,
    AreaFull,
};

struct Outcome
{
    std::vector<std::vector<std::uint8_t>> packets;
    tEnd end = tEnd::StreamEnded;
    std::size_t pending = 0;

    // The same end, and while the connection goes on, the same packets and pending bytes. A
    // request that breaks the coding ends the connection with the packets of its read undelivered,
    // so with an error one side may have delivered more of them than the other, never others.
    bool operator==(const Outcome& other) const
    {
        if (end != other.end)
            return false;
        if (end == tEnd::StreamEnded || end == tEnd::AreaFull)
            return packets == other.packets && pending == other.pending;
        const std::size_t common = std::min(packets.size(), other.packets.size());
        return std::equal(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(common),
                          other.packets.begin());
    }
};

// Goes through the requests complete so far; false when the connection ends.
bool drain(CReceiveArea& area, CHttpRequestReader& reader, Outcome& outcome)
{
    for (;;)
    {
        std::uint8_t* data = nullptr;
        std::size_t length = 0;
        const CHttpRequestReader::tStep step = reader.next(data, length);
        switch (step)
        {
        case CHttpRequestReader::tStep::Packet:
            FUZZ_CHECK(length <= CReceiveArea::kCapacity);
            outcome.packets.emplace_back(data, data + length);
            break;
        case CHttpRequestReader::tStep::NeedMore:
            return true;
        case CHttpRequestReader::tStep::HeaderRejected:
        case CHttpRequestReader::tStep::BodyRejected:
        {
            outcome.end = step == CHttpRequestReader::tStep::HeaderRejected ? tEnd::HeaderRejected
                                                                            : tEnd::BodyRejected;
            // The log shows these bytes: they must lie inside the area's pending bytes.
            FUZZ_CHECK(reader.rejectedHeader() >= area.data());
            FUZZ_CHECK(reader.rejectedHeader() + reader.rejectedHeaderLength() <= area.data() + area.pending());
            volatile std::uint32_t sum = std::accumulate(
                reader.rejectedHeader(), reader.rejectedHeader() + reader.rejectedHeaderLength(), 0u);
            (void)sum;
            return false;
        }
        }
    }
}

Outcome cut(const std::uint8_t* stream, std::size_t size, CFuzzPieces* pieces)
{
    CReceiveArea area;
    CHttpRequestReader reader(area);
    Outcome outcome;
    std::size_t at = 0;
    try
    {
        while (at < size)
        {
            if (area.room() == 0)
            {
                outcome.end = tEnd::AreaFull;
                break;
            }
            const std::size_t fits = std::min(size - at, area.room());
            const std::size_t piece = pieces ? pieces->next(fits) : fits;
            std::memcpy(area.space(), stream + at, piece);
            area.commit(piece);
            at += piece;
            if (!drain(area, reader, outcome))
                break;
        }
    }
    catch (const CHttpError&)
    {
        outcome.end = tEnd::CodingError;
    }
    catch (const CText64Error&)
    {
        outcome.end = tEnd::CodingError;
    }
    outcome.pending = area.pending();
    return outcome;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkPiecesMatchWhole(data, size, cut, [](const Outcome& o) {
        return std::to_string(o.packets.size()) + " packets, end " + std::to_string(static_cast<int>(o.end)) +
               ", pending " + std::to_string(o.pending);
    });
    return 0;
}
