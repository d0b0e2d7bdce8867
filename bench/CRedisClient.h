#pragma once

#include "bench/CLoadClient.h"

#include <initializer_list>
#include <string>
#include <string_view>

// A Redis client speaking RESP3 (HELLO 3, so that one connection may both subscribe and
// publish): it SUBSCRIBEs the load's channel and PUBLISHes 16-byte payloads to it, which Redis
// delivers to every subscriber, the publisher included. A message of the load's size takes a
// fast path (a fixed prefix); anything else goes through CRespReader. Worker thread only.
class CRedisClient : public CLoadClient
{
public:
    CRedisClient(CLoadRun& run, unsigned index);

protected:
    void queueHandshake() override;
    bool queueLoadPacket(std::uint64_t sentUs) override;
    void queueGoodbye() override;
    std::size_t parse(const std::uint8_t* data, std::size_t size, Clock::time_point received) override;

private:
    void queueCommand(std::initializer_list<std::string_view> words);

    std::string mMessagePrefix;  // a message push on the channel up to its payload
    std::string mPublishPrefix;  // a PUBLISH command up to its payload
};
