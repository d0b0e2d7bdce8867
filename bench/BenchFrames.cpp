// Native frame costs per recipient: every packet the server sends gets its trailer, a fresh
// cipher state, zero-run escaping and the frame end, once for each client it goes to. Side by
// side: one full build per frame, and the shared writer that enciphers and escapes a relayed
// packet once for all its recipients (per iteration: one packet relayed to `recipients`).

#include "transport/CNativeFrameWriter.h"
#include "transport/CSharedFrameWriter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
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

template <class Writer>
void relay(benchmark::State& state)
{
    std::vector<std::uint8_t> packet = ordinaryPacket(static_cast<std::size_t>(state.range(0)));
    const auto recipients = static_cast<int>(state.range(1));
    Writer writer;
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

void BM_RelayPlainFrames(benchmark::State& state) { relay<CNativeFrameWriter>(state); }
void BM_RelaySharedFrames(benchmark::State& state) { relay<CSharedFrameWriter>(state); }

// 30 bytes: an avatar position relay; 256 an event; 4096 a long chat line or value.
BENCHMARK(BM_RelayPlainFrames)->ArgsProduct({{30, 256, 4096}, {1, 50}});
BENCHMARK(BM_RelaySharedFrames)->ArgsProduct({{30, 256, 4096}, {1, 50}});
} // namespace

BENCHMARK_MAIN();
