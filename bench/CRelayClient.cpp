#include "bench/CRelayClient.h"

#include "bench/CLoadRun.h"

#include "tests/client/CTestPacket.h"

#include <algorithm>

CRelayClient::CRelayClient(CLoadRun& run, unsigned index) : CNativeLoadClient(run, index)
{
    // Ids 1 and 2 stand for the node and the field, as in a relay of this server.
    const Bytes prefix = CTestPacketBuilder('e').varU32(1).varU32(2).u8(loadwire::kSFVec2d).bytes();
    mEvent = prefix;
    mEvent.resize(prefix.size() + loadwire::kPayloadSize);
    setEventPrefix(prefix);
    mAnnouncement = CTestPacketBuilder('r').u32(index).bytes();
}

void CRelayClient::queueHandshake() { queuePacket(mAnnouncement); }

bool CRelayClient::queueLoadPacket(std::uint64_t sentUs)
{
    loadwire::writePayload(mEvent.data() + mEvent.size() - loadwire::kPayloadSize, sentUs, mIndex);
    mRun.countEvent();
    queuePacket(mEvent);
    return true;
}

void CRelayClient::handlePacket(const std::uint8_t* packet, std::size_t size, Clock::time_point received)
{
    // Other clients' announcements pass by too; only this client's own one counts.
    if (size == mAnnouncement.size() && std::equal(packet, packet + size, mAnnouncement.begin()))
        loggedIn(received);
}
