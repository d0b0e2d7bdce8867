#pragma once

#include "bench/CLoadClient.h"

#include <string>
#include <string_view>

// A client of a NATS server, speaking its text protocol: after the server's INFO (the
// greeting) it sends CONNECT (echo on, so that its own messages come back, as events do here),
// SUB on the load's subject and a PING, whose PONG shows that the subscription is in place; it
// then PUBs 16-byte payloads and reads MSG lines, answering the server's PINGs. A MSG of the
// load's size takes a fast path (a fixed prefix). Worker thread only.
class CNatsClient : public CLoadClient
{
public:
    CNatsClient(CLoadRun& run, unsigned index);

protected:
    void queueHandshake() override;
    bool queueLoadPacket(std::uint64_t sentUs) override;
    void queueGoodbye() override {}
    std::size_t parse(const std::uint8_t* data, std::size_t size, Clock::time_point received) override;

private:
    void queueText(std::string_view text);
    // Handles the control line at data[pos] and what belongs to it; returns the position after
    // it, or pos when more bytes are needed.
    std::size_t handleLine(const std::uint8_t* data, std::size_t size, std::size_t pos, Clock::time_point received);

    std::string mMessagePrefix;  // a MSG line of the load, up to its payload
    std::string mPublishPrefix;  // a PUB line of the load, up to its payload
};
