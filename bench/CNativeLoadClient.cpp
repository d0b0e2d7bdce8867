#include "bench/CNativeLoadClient.h"

#include "bench/CClientFrameCodec.h"
#include "bench/CFrameCutter.h"

#include <cstring>

CNativeLoadClient::CNativeLoadClient(CLoadRun& run, unsigned index) : CLoadClient(run, index), mRandom(index + 1) {}

void CNativeLoadClient::queuePacket(const std::uint8_t* packet, std::size_t size, bool firstFrame)
{
    const auto trailer = static_cast<std::uint16_t>(mRandom() & 0xFDFF);
    CClientFrameCodec::local().append(mOutput, packet, size, trailer, firstFrame);
}

std::size_t CNativeLoadClient::parse(const std::uint8_t* data, std::size_t size, Clock::time_point received)
{
    CClientFrameCodec& codec = CClientFrameCodec::local();
    return CFrameCutter::cut(data, size, [&](const std::uint8_t* escaped, std::size_t length) {
        std::size_t n = 0;
        const std::uint8_t* packet = codec.packetOf(escaped, length, n);
        // Fast path: header, node id, field id and value type, and the payload's length. The
        // load uses no other event name, and a name the server binds to new ids arrives in
        // another form, which the slow path decodes (and learns from).
        if (!mEventPrefix.empty() && n == mEventPrefix.size() + loadwire::kPayloadSize
            && std::memcmp(packet, mEventPrefix.data(), mEventPrefix.size()) == 0)
            deliveredPayload(packet + mEventPrefix.size(), received);
        else
            handlePacket(packet, n, received);
    });
}
