#pragma once

#include "bench/CNativeLoadClient.h"

#include "tests/client/CTestPacket.h"

// A native client of this server: Hello, login (password = user name, as the debug
// authenticator wants), then avatar positions and transient events in turn, or events only.
// An avatar position carries the send time in its x and y; an event carries a 16-byte SFVec2d,
// the load's payload. The form the server relays the load event in (its node and field as ids)
// is learnt from the test client's decoder, which handles the first one and every packet that
// is not a load relay. Worker thread only.
class CZandrelClient : public CNativeLoadClient
{
public:
    CZandrelClient(CLoadRun& run, unsigned index) : CNativeLoadClient(run, index) {}

protected:
    void queueHandshake() override;
    bool queueLoadPacket(std::uint64_t sentUs) override;
    void queueGoodbye() override;
    void handlePacket(const std::uint8_t* packet, std::size_t size, Clock::time_point received) override;

private:
    enum class tState
    {
        Hello,
        Login,
        LoggedIn,
    };

    // A relayed load event has been decoded the slow way: its id form becomes the fast path.
    void learnEventPrefix(const CTestPacket& event);

    CTestTokenIds mTokens;
    tState mState = tState::Hello;
};
