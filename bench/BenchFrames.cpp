// Native frame costs per recipient: every packet the server sends gets its trailer, a fresh
// cipher state, zero-run escaping and the frame end, once for each client it goes to.

#include "transport/CNativeFrameWriter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{
void BM_BuildFrame(benchmark::State& state)
{
    // Bytes of an ordinary packet; the content hardly matters to the cipher, a little to escaping.
    std::vector<std::uint8_t> packet(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i * 7);
    CNativeFrameWriter writer;
    std::size_t length = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(writer.build(packet.data(), packet.size(), 0x1234, length));
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildFrame)->Arg(32)->Arg(256)->Arg(4096);
} // namespace

BENCHMARK_MAIN();
