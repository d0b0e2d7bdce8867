// Cuts native frames out of a byte stream that arrives in pieces. Whatever the stream holds, the
// reader yields only packets that fit a frame, and how the stream is split never changes what it
// yields: the same packets, then the same end, and while the connection goes on, the same bytes
// left pending.

#include "tests/fuzz/CFuzzPieces.h"
#include "tests/fuzz/FuzzCheck.h"
#include "transport/CNativeFrameCodec.h"
#include "transport/CNativeFrameReader.h"
#include "transport/CReceiveArea.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
enum class tEnd
{
    StreamEnded,  // every byte was taken; an unfinished frame may wait for more
    BrokenFrame,
    AreaFull,     // an unfinished frame fills the area: the connection ends
};

struct Outcome
{
    std::vector<std::vector<std::uint8_t>> packets;
    tEnd end = tEnd::StreamEnded;
    std::size_t pending = 0;

    bool operator==(const Outcome& other) const
    {
        // Once a frame is broken the connection ends, and what it left in the area is moot.
        return packets == other.packets && end == other.end &&
               (end == tEnd::BrokenFrame || pending == other.pending);
    }
};

// Feeds the stream as reads would, each read taking what fits, or a piece of it when pieces are
// given; drains the reader after every read.
Outcome cut(const std::uint8_t* stream, std::size_t size, CFuzzPieces* pieces)
{
    CReceiveArea area;
    CNativeFrameReader reader(area);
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
            std::uint8_t* data = nullptr;
            std::size_t length = 0;
            while (reader.nextPacket(data, length))
            {
                FUZZ_CHECK(length <= CNativeFrameCodec::kMaxContent);
                outcome.packets.emplace_back(data, data + length);
            }
        }
    }
    catch (const CBrokenFrame&)
    {
        outcome.end = tEnd::BrokenFrame;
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
