// Packet codec costs on the path of one event: build the relayed Event packet, read it back,
// and resolve token references.

#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CToken.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{
// The same three floats go out on every pass, so each iteration writes identical bytes and only
// the codec's work is timed.
const float kPosition[3] = {1.0f, 2.5f, -3.75f};

// Node token, field token, SFVec3f value: the shape of a typical relayed event.
void writeEvent(CPacketWriter& writer, CToken* node, CToken* field)
{
    writer.writeToken(node);
    writer.writeToken(field);
    writer.writeU8(static_cast<uint8_t>(tDataType::SFVec3f));
    writer.writeFloats(kPosition, 3);
}

void BM_WriteEvent(benchmark::State& state)
{
    // The token table and the session's id table are built once and outlive the loop, so whatever
    // the writer records for the two tokens on the first pass carries over to every later pass.
    CRefPtr<CTokenList> tokens(new CTokenList);
    CRefPtr<COutputAssocs> sessionIds(new COutputAssocs(tokens.get()));
    CToken* node = tokens->getOrCreate("Avatar_Transform_17");
    CToken* field = tokens->getOrCreate("translation_changed");
    for (auto _ : state)
    {
        CPacketWriter writer = CPacketWriter::initBroadcastPacket(tPacketType::Event, sessionIds.get());
        writeEvent(writer, node, field);
        benchmark::DoNotOptimize(writer.getData());
    }
}
BENCHMARK(BM_WriteEvent);

void BM_WriteAndReadEvent(benchmark::State& state)
{
    CRefPtr<CTokenList> tokens(new CTokenList);
    CRefPtr<COutputAssocs> sessionIds(new COutputAssocs(tokens.get()));
    CToken* node = tokens->getOrCreate("Avatar_Transform_17");
    CToken* field = tokens->getOrCreate("translation_changed");

    // The receiving side has seen the definitions once already.
    CRefPtr<CTokenList> peerTokens(new CTokenList);
    CRefPtr<CInputAssocs> peerIds(new CInputAssocs(peerTokens.get()));
    {
        // A first packet is written and read up to its two tokens before timing starts, so peerIds
        // already holds them and the loop measures the steady state.
        CPacketWriter first = CPacketWriter::initBroadcastPacket(tPacketType::Event, sessionIds.get());
        writeEvent(first, node, field);
        std::vector<uint8_t> bytes(first.getData(), first.getData() + first.getSize());
        CPacketReader reader(bytes, peerIds.get());
        reader.readU8();
        reader.readToken();
        reader.readToken();
    }

    // Kept outside the loop so assign reuses its capacity and stops allocating after the first
    // pass.
    std::vector<uint8_t> received;
    for (auto _ : state)
    {
        CPacketWriter writer = CPacketWriter::initBroadcastPacket(tPacketType::Event, sessionIds.get());
        writeEvent(writer, node, field);
        received.assign(writer.getData(), writer.getData() + writer.getSize());

        CPacketReader reader(received, peerIds.get());
        // The reads follow the order writeEvent wrote in, behind the leading byte that
        // initBroadcastPacket puts down.
        benchmark::DoNotOptimize(reader.readU8());
        benchmark::DoNotOptimize(reader.readToken());
        benchmark::DoNotOptimize(reader.readToken());
        benchmark::DoNotOptimize(reader.readU8());
        float value[3];
        reader.readFloats(value, 3);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_WriteAndReadEvent);

// Reading a token reference by id, over a table of range(0) bound ids.
void BM_ResolveTokenId(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    CRefPtr<CTokenList> tokens(new CTokenList);
    CRefPtr<CInputAssocs> inputIds(new CInputAssocs(tokens.get()));
    // A bare writer with no id table: it holds only the raw ids, as varints, that the reader will
    // resolve.
    CPacketWriter refs;
    for (uint32_t id = 1; id <= count; ++id)
    {
        // Ids run from 1 to count, the same values written to refs, so every reference in the
        // buffer resolves to a bound name.
        inputIds->add("node" + std::to_string(id), id);
        refs.writeVarU32(id);
    }
    std::vector<uint8_t> bytes(refs.getData(), refs.getData() + refs.getSize());
    for (auto _ : state)
    {
        // A fresh reader on each pass starts again at the first id, so each pass resolves all
        // count references.
        CPacketReader reader(bytes, inputIds.get());
        for (uint32_t i = 0; i < count; ++i)
            benchmark::DoNotOptimize(reader.readToken());
    }
    // One item per resolved reference, so runs with 16 and with 4096 ids compare per lookup.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_ResolveTokenId)->Arg(16)->Arg(4096);

// Writing a token by name: a dictionary lookup, then the table's id.
void BM_WriteTokenByName(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    CRefPtr<CTokenList> tokens(new CTokenList);
    CRefPtr<COutputAssocs> outputIds(new COutputAssocs(tokens.get()));
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
    {
        names.push_back("field_" + std::to_string(i) + "_changed");
        // Each name gets its id before timing, so the loop pays only for the name lookup and the
        // id write.
        outputIds->assignId(tokens->getOrCreate(names.back()));
    }
    for (auto _ : state)
    {
        CPacketWriter writer = CPacketWriter::initBroadcastPacket(tPacketType::Event, outputIds.get());
        for (const std::string& name : names)
            writer.writeToken(name);
        benchmark::DoNotOptimize(writer.getData());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_WriteTokenByName)->Arg(16)->Arg(4096);
} // namespace

BENCHMARK_MAIN();
