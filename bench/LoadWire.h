#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// What every protocol of the load tool puts on the wire the same way: the names of the load's
// event and channel, and the 16-byte payload that carries a send time and the sender's index.
namespace loadwire
{
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSFVec2d = 23;
// The event field: the "evt" action makes it a transient event, relayed to every client (the
// sender included) under "load_evt" without touching the server's state variables or storage.
constexpr const char* kNode = "LoadTool";
constexpr const char* kField = "evt_load";
constexpr const char* kRelayedField = "load_evt";
// The Redis channel and the NATS subject every client subscribes to and publishes on.
constexpr const char* kChannel = "zandrel-load";
// Time stamp and sender index, two little-endian doubles (an SFVec2d's wire bytes).
constexpr std::size_t kPayloadSize = 16;

// The payload as wire bytes; the host is little-endian, like the wire.
inline void writePayload(std::uint8_t* out, std::uint64_t sentUs, unsigned sender)
{
    const double parts[2] = {static_cast<double>(sentUs), static_cast<double>(sender)};
    std::memcpy(out, parts, kPayloadSize);
}

inline void readPayload(const std::uint8_t* in, std::uint64_t& sentUs, unsigned& sender)
{
    double parts[2];
    std::memcpy(parts, in, kPayloadSize);
    sentUs = static_cast<std::uint64_t>(parts[0]);
    sender = static_cast<unsigned>(parts[1]);
}
}  // namespace loadwire
