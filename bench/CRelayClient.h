#pragma once

#include "bench/CNativeLoadClient.h"

// A client of zandrel-bare-relay, which passes every frame to every client as it is: no login,
// and the load event goes out in the form this server relays it (node and field as ids), so
// that the tool does the same work per delivery as against this server. The client counts as
// logged in once the relay has passed back the frame it announced itself with, which shows
// that the relay has taken the connection. Worker thread only.
class CRelayClient : public CNativeLoadClient
{
public:
    CRelayClient(CLoadRun& run, unsigned index);

protected:
    void queueHandshake() override;
    bool queueLoadPacket(std::uint64_t sentUs) override;
    void queueGoodbye() override {}
    void handlePacket(const std::uint8_t* packet, std::size_t size, Clock::time_point received) override;

private:
    Bytes mAnnouncement;
    Bytes mEvent;  // the event packet; its payload is written per send
};
