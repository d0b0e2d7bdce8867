// Native frame costs per recipient: every packet the server sends gets its trailer, a fresh
// cipher state, zero-run escaping and the frame end, once for each client it goes to. Side by
// side (per iteration: one packet relayed to `recipients`):
// - one full build per frame;
// - the shared writer handed bare bytes, which it must compare with the packet it prepared;
// - the shared writer handed the packet's writer, as a connection sends it: it goes by the
//   writer's serial;
// - the shared writer writing into room the caller reserved, as an output queue would.
// And the draw of one trailer: the C library's rand() against the inlined generator.

#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CSharedFrameWriter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
std::vector<std::uint8_t> ordinaryPacket(std::size_t n)
{
    // Bytes of an ordinary packet; the content hardly matters to the cipher, a little to escaping.
    std::vector<std::uint8_t> packet(n);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i * 7);
    return packet;
}

// One plain build per frame: the cost the shared writer saves.
void BM_RelayPlainFrames(benchmark::State& state)
{
    std::vector<std::uint8_t> packet = ordinaryPacket(static_cast<std::size_t>(state.range(0)));
    const auto recipients = static_cast<int>(state.range(1));
    CNativeFrameWriter writer;
    std::size_t length = 0;
    std::uint16_t trailer = 0;
    std::uint8_t serial = 0;
    for (auto _ : state)
    {
        // A new packet each time, as a relay is (the first byte stands for its changing content).
        packet[0] = ++serial;
        for (int r = 0; r < recipients; ++r)
        {
            benchmark::DoNotOptimize(writer.build(packet.data(), packet.size(), trailer++ & 0x7DFF, length));
            benchmark::DoNotOptimize(length);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * recipients);  // frames
}


// Two writers of the packet's length that differ in their first body byte: relayed in turn,
// each relay is a new packet to the frame writer, as every relay is in the server.
std::vector<CPacketWriter> twoWriters(std::size_t n)
{
    std::vector<CPacketWriter> writers;
    std::vector<std::uint8_t> packet = ordinaryPacket(n);
    for (std::uint8_t first : {1, 2})
    {
        packet[1] = first;
        writers.push_back(CPacketWriter::initBroadcastPacket(tPacketType::Event, nullptr));
        writers.back().writeBytes(packet.data() + 1, static_cast<std::int32_t>(packet.size() - 1));
    }
    return writers;
}

void BM_RelayFramesByWriter(benchmark::State& state)
{
    const std::vector<CPacketWriter> packets = twoWriters(static_cast<std::size_t>(state.range(0)));
    const auto recipients = static_cast<int>(state.range(1));
    CSharedFrameWriter writer;
    std::size_t length = 0;
    std::uint16_t trailer = 0;
    std::size_t relays = 0;
    for (auto _ : state)
    {
        const CPacketWriter& packet = packets[relays++ % 2];
        for (int r = 0; r < recipients; ++r)
        {
            writer.prepare(packet);
            benchmark::DoNotOptimize(writer.frame(trailer++ & 0x7DFF, length));
            benchmark::DoNotOptimize(length);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * recipients);
}

void BM_RelayIntoReservedRoom(benchmark::State& state)
{
    const std::vector<CPacketWriter> packets = twoWriters(static_cast<std::size_t>(state.range(0)));
    const auto recipients = static_cast<int>(state.range(1));
    CSharedFrameWriter writer;
    std::vector<std::uint8_t> room(CNativeFrameCodec::kMaxFrame * 2);
    std::uint16_t trailer = 0;
    std::size_t relays = 0;
    for (auto _ : state)
    {
        writer.prepare(packets[relays++ % 2]);
        std::size_t used = 0;
        for (int r = 0; r < recipients; ++r)
        {
            // An output queue reserves the bound, takes what was written, and flushes when full.
            if (room.size() - used < writer.maxFrameLength())
                used = 0;
            used += writer.writeFrame(room.data() + used, trailer++ & 0x7DFF);
        }
        benchmark::DoNotOptimize(room.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * recipients);
}

void BM_TrailerFromLibraryRand(benchmark::State& state)
{
    std::srand(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(static_cast<std::uint16_t>(std::rand() & 0x7DFF));
}

void BM_TrailerFromSharedRandom(benchmark::State& state)
{
    CSharedRandom::seed(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(static_cast<std::uint16_t>(CSharedRandom::next() & 0x7DFF));
}

// 30 bytes: an avatar position relay; 256 an event; 4096 a long chat line or value.
BENCHMARK(BM_RelayPlainFrames)->ArgsProduct({{30, 256, 4096}, {1, 50}});
BENCHMARK(BM_RelayFramesByWriter)->ArgsProduct({{30, 256, 4096}, {1, 50}});
BENCHMARK(BM_RelayIntoReservedRoom)->ArgsProduct({{30, 256, 4096}, {1, 50}});
BENCHMARK(BM_TrailerFromLibraryRand);
BENCHMARK(BM_TrailerFromSharedRandom);
} // namespace

BENCHMARK_MAIN();
