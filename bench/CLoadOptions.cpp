/*
 * Turns the command line into a CLoadOptions and holds the help text. parse() walks the arguments
 * once. Flags set a field directly, and every other option takes its value after "=" or from the
 * next argument. Each value then goes through number() for a checked range or choice() for a fixed
 * set of words. After the loop it rejects combinations that cannot work, forces the packet kind
 * for the non-native protocols and settles the thread count, so other threads can read the fields
 * unchecked.
 */
#include "bench/CLoadOptions.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <thread>
#include <utility>

namespace
{
// The defaults named here match the field initialisers of CLoadOptions and the thread default
// chosen in parse(), so a changed default needs changing in both places.
const char* const kHelp =
    "usage: zandrel-load [OPTIONS]\n"
    "Connects clients to a running server and has every client send packets while all of them\n"
    "read what the server relays. Reports packets sent, relays received, relays per second, the\n"
    "delay from send to receipt at the other clients (p50/p90/p99/max), dropped clients and the\n"
    "tool's own CPU time.\n"
    "\n"
    "  --protocol=P     zandrel (default): native clients log in (password = user name, so the\n"
    "                   server needs the debug authenticator) and send avatar positions and\n"
    "                   events; redis: RESP3 clients SUBSCRIBE one channel and PUBLISH to it;\n"
    "                   nats: NATS clients SUB one subject and PUB to it; relay: native frames\n"
    "                   without a login, for zandrel-bare-relay\n"
    "  --packets=K      zandrel: mixed (default) sends avatar positions and events in turn,\n"
    "                   events sends 16-byte events only (the size of a redis publication),\n"
    "                   positions sends avatar positions only (an overload: a server that falls\n"
    "                   behind relays the newest; relays missing then counts those it dropped)\n"
    "  --host=NAME      server address (default 127.0.0.1)\n"
    "  --port=N         server port (default 12345)\n"
    "  --clients=N      number of clients (default 50)\n"
    "  --threads=N      threads the clients are spread over (default: half the CPUs, at most\n"
    "                   one per client)\n"
    "  --seconds=S      how long the clients send (default 10)\n"
    "  --rate=R         packets per client per second (default 20); 0 sends as fast as the\n"
    "                   relays come back, bounded by --window or --in-flight\n"
    "  --window=N       at rate 0: relays any client may have outstanding before the senders\n"
    "                   wait (default 100), so that no client falls behind and gets dropped;\n"
    "                   at rate 0 the delays mostly show this queue, not the server alone\n"
    "  --in-flight=N    at rate 0, instead of --window: each client keeps N of its own packets\n"
    "                   under way and sends the next when one comes back to it (events and\n"
    "                   publications come back to their sender; needs --packets=events with\n"
    "                   zandrel)\n"
    "  --tls            the server's port speaks TLS: every client does a TLS handshake first\n"
    "                   (the server's certificate is not checked), then speaks the protocol\n"
    "  --idle           the clients connect (and log in or subscribe) and send nothing; they read\n"
    "                   for --seconds. \"logged in\" is printed once all are connected\n"
    "  --storm=K        a reconnect storm instead of a load: every client connects at once, and\n"
    "                   the tool reports how long it took until each had the server's greeting\n"
    "                   (hello: zandrel's Hello reply, redis's HELLO reply, nats's INFO) or was\n"
    "                   logged in (login: zandrel's AccessD, redis and nats subscribed)\n"
    "  --limit=S        how long connecting and logging in may take (default 120)\n"
    "  -h, --help       this text\n"
    "\n"
    "Without --storm the clients connect a few at a time, as a scene's clients come in one by\n"
    "one. Relays received counts every avatar position, event and publication delivered to a\n"
    "client, a client's own included; the delays are measured at the other clients only. Relays\n"
    "still missing after the drain at clients the server kept are reported as missing.\n";

// Accepts text only when all of it is a number within low..high, both ends included. "12abc"
// leaves end at 'a' and throws. An empty text is refused up front, because strtod would leave end
// on the terminator and it would pass as 0. Callers cast the result, so 50.7 clients becomes 50.
double number(const std::string& option, const std::string& text, double low, double high)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || v < low || v > high)
        throw std::invalid_argument("bad value for " + option + ": " + text);
    return v;
}

// Returns the value of the name that equals text exactly, case included; no match throws with the
// option's name.
template <class T>
T choice(const std::string& option, const std::string& text, std::initializer_list<std::pair<const char*, T>> choices)
{
    for (const auto& [name, v] : choices)
        if (text == name)
            return v;
    throw std::invalid_argument("bad value for " + option + ": " + text);
}
}  // namespace

const char* CLoadOptions::helpText() { return kHelp; }

const char* CLoadOptions::protocolName() const
{
    switch (protocol)
    {
    case tProtocol::Redis:
        return "redis";
    case tProtocol::Nats:
        return "nats";
    case tProtocol::Relay:
        return "relay";
    // Zandrel leaves the switch so the return below covers every path, including values outside
    // the listed cases.
    case tProtocol::Zandrel:
        break;
    }
    return "zandrel";
}

// help is only flagged and parsing goes on, so a bad option after -h still throws.
CLoadOptions CLoadOptions::parse(int argc, char** argv, bool& help)
{
    CLoadOptions o;
    help = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
        {
            help = true;
            continue;
        }
        if (arg == "--idle" || arg == "--tls")
        {
            (arg == "--idle" ? o.idle : o.tls) = true;
            continue;
        }
        std::string value;
        // "--port=80" is split at the first '=', leaving "--port" to match; "--port 80" consumes
        // the next argument and advances i so the loop does not read it as an option.
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos)
        {
            value = arg.substr(eq + 1);
            arg.erase(eq);
        }
        else if (i + 1 < argc)
            value = argv[++i];
        else
            throw std::invalid_argument("missing value for " + arg);

        // Each numeric range is inclusive and fits the type it is cast to; only --rate may be 0,
        // which means sending without a fixed rate.
        if (arg == "--protocol")
            o.protocol = choice<tProtocol>(arg, value,
                                           {{"zandrel", tProtocol::Zandrel},
                                            {"redis", tProtocol::Redis},
                                            {"nats", tProtocol::Nats},
                                            {"relay", tProtocol::Relay}});
        else if (arg == "--packets")
            o.packets = choice<tPackets>(arg, value, {{"mixed", tPackets::Mixed}, {"events", tPackets::Events}, {"positions", tPackets::Positions}});
        else if (arg == "--storm")
            o.storm = choice<tStorm>(arg, value, {{"hello", tStorm::Hello}, {"login", tStorm::Login}});
        else if (arg == "--host")
            o.host = value;
        else if (arg == "--port")
            o.port = static_cast<std::uint16_t>(number(arg, value, 1, 65535));
        else if (arg == "--clients")
            o.clients = static_cast<unsigned>(number(arg, value, 1, 100000));
        else if (arg == "--threads")
            o.threads = static_cast<unsigned>(number(arg, value, 1, 1024));
        else if (arg == "--seconds")
            o.seconds = number(arg, value, 0.001, 86400);
        else if (arg == "--rate")
            o.rate = number(arg, value, 0, 1e6);
        else if (arg == "--window")
            o.window = static_cast<unsigned>(number(arg, value, 1, 1e9));
        else if (arg == "--in-flight")
            o.inFlight = static_cast<unsigned>(number(arg, value, 1, 1e6));
        else if (arg == "--limit")
            o.limit = number(arg, value, 0.1, 86400);
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    // These checks run after the loop, so they see the final values whatever order the options
    // came in.
    if (o.inFlight > 0 && o.protocol == tProtocol::Zandrel && o.packets != tPackets::Events)
        throw std::invalid_argument("--in-flight needs --packets=events: avatar positions do not come back to their sender");
    if (o.storm == tStorm::Hello && o.protocol == tProtocol::Relay)
        throw std::invalid_argument("--storm=hello needs a server that greets: the relay does not");
    // Runs after the in-flight check, which therefore binds only the native protocol.
    if (o.protocol != tProtocol::Zandrel)
        o.packets = tPackets::Events;  // the other protocols have nothing but their publications
    // With 8 CPUs the default is 4 threads; with one CPU, or a count of 0 when unknown, max gives
    // 1. The min then caps it at the client count, so 3 clients never get 4 threads.
    if (o.threads == 0)
        o.threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    o.threads = std::min(o.threads, o.clients);
    return o;
}
