#pragma once

#include <cstdint>
#include <string>

enum class tProtocol
{
    Zandrel,  // the native protocol, logged in through the debug authenticator
    Redis,    // RESP3 pub/sub
    Nats,     // core NATS pub/sub, text protocol
    Relay,    // raw native frames to the bare relay, no login
};

enum class tPackets
{
    Mixed,   // avatar positions and events in turn
    Events,  // events only
    Positions,  // avatar positions only: state that a server which falls behind may coalesce
};

enum class tStorm
{
    None,   // a normal run: connect a few at a time, then send
    Hello,  // every client connects at once; done when each has the server's greeting
    Login,  // every client connects at once; done when each is logged in (or subscribed)
};

// The load tool's command line. Plain values, parsed once on the main thread and read by every
// thread after that.
class CLoadOptions
{
public:
    tProtocol protocol = tProtocol::Zandrel;
    tPackets packets = tPackets::Mixed;
    tStorm storm = tStorm::None;
    std::string host = "127.0.0.1";
    std::uint16_t port = 12345;
    unsigned clients = 50;
    unsigned threads = 0;  // 0 until parse() has chosen it from the CPUs
    double seconds = 10;
    double rate = 20;
    unsigned window = 100;
    unsigned inFlight = 0;  // 0: --window decides
    double limit = 120;     // seconds allowed for connecting and logging in
    bool idle = false;
    bool tls = false;  // every connection speaks TLS first

    // Throws std::invalid_argument with a message for the user. help is set for -h/--help.
    static CLoadOptions parse(int argc, char** argv, bool& help);
    static const char* helpText();

    // True when the clients send as fast as their packets come back, each keeping inFlight under way.
    bool boundedInFlight() const { return rate == 0 && inFlight > 0; }
    // True when the clients stop at the server's greeting and never log in.
    bool greetingOnly() const { return storm == tStorm::Hello; }
    const char* protocolName() const;
};
