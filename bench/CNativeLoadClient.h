#pragma once

#include "bench/CLoadClient.h"

#include <cstddef>
#include <cstdint>
#include <random>

// A load client that speaks native frames (CClientFrameCodec): the base of the zandrel and the
// bare-relay drivers. Relayed load events of a known form take a fast path: the frame is cut,
// unescaped and deciphered in place and its payload read at a fixed offset, because the test
// client's decoder (a cipher set up per frame, copies, map look-ups) would make the tool the
// limit at millions of deliveries per second. Every other packet goes to handlePacket().
// Worker thread only, like its base.
class CNativeLoadClient : public CLoadClient
{
protected:
    CNativeLoadClient(CLoadRun& run, unsigned index);

    // Frames one packet into the output, with a trailer drawn at random (bit 9 clear, as
    // clients do). A zandrel connection's first packet is its Hello, whose preamble stays
    // plaintext (firstFrame).
    void queuePacket(const std::uint8_t* packet, std::size_t size, bool firstFrame = false);
    void queuePacket(const Bytes& packet, bool firstFrame = false) { queuePacket(packet.data(), packet.size(), firstFrame); }

    // A load event relayed to this client is these bytes followed by the payload; empty until
    // known.
    void setEventPrefix(Bytes prefix) { mEventPrefix = std::move(prefix); }
    bool knowsEventPrefix() const { return !mEventPrefix.empty(); }

    // A packet that is not a load event of the known form.
    virtual void handlePacket(const std::uint8_t* packet, std::size_t size, Clock::time_point received) = 0;

    std::size_t parse(const std::uint8_t* data, std::size_t size, Clock::time_point received) final;

private:
    std::mt19937 mRandom;
    Bytes mEventPrefix;
};
