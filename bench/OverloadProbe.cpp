// zandrel-overload-probe: what a user notices of a server under load, measured from outside while
// zandrel-load (or anything else) keeps it busy. A newcomer connects and logs in, and the time to
// the server's greeting and to its AccessD is reported; then one client sends a number of events
// and another reports whether all of them arrived, in order, and how long the last one took. With
// --pause, a third client then stops reading for that long and reads again: whether it is still
// connected, and how long an event sent as it resumes takes to reach it behind what waited for it.
// It measures only; it exits with 0 whenever the run could be carried out, 1 otherwise.

#include "bench/BenchOptions.h"
#include "tests/client/CTestClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

const char* const kHelp =
    "usage: zandrel-overload-probe [OPTIONS]\n"
    "  --host=NAME       server address (default 127.0.0.1)\n"
    "  --port=N          server port (default 12345)\n"
    "  --events=N        events sent from one client to another (default 100)\n"
    "  --timeout=S       how long any step may take (default 30)\n"
    "  --pause=S         a slow reader that reads nothing for S seconds, then reads (default 0: none)\n";

struct Options
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 12345;
    int events = 100;
    double timeout = 30;
    double pause = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool parse(int argc, char** argv, Options& o)
{
    return parseBenchOptions(argc, argv,
                             {{"--host=", [&](const char* v) { o.host = v; }},
                              {"--port=", [&](const char* v) { o.port = static_cast<std::uint16_t>(std::atoi(v)); }},
                              {"--events=", [&](const char* v) { o.events = std::atoi(v); }},
                              {"--timeout=", [&](const char* v) { o.timeout = std::atof(v); }},
                              {"--pause=", [&](const char* v) { o.pause = std::atof(v); }}});
}

// A client that reads nothing for the pause while the others send, then reads again: whether it
// is still connected, and how long the event sent as it resumes takes to reach it. Returns false
// when the event did not arrive (the server let it go, or the time ran out).
bool slowReader(const Options& o, CTestClient& sender, CTestClient::Ms timeout)
{
    CTestClient slow;
    slow.connect(o.host, o.port, timeout);
    slow.hello(3, timeout);
    if (!slow.login("probe-slow", "probe-slow", "", {}, {}, timeout))
        throw std::runtime_error("the slow reader's login was refused");
    std::this_thread::sleep_for(std::chrono::duration<double>(o.pause));
    const Clock::time_point resumed = Clock::now();
    sender.sendEvent("OverloadProbe", "set_step", CTestValue::sfInt32(o.events));
    long long positions = 0;
    for (;;)
    {
        const std::optional<CTestPacket> p = slow.readPacket(timeout);
        if (!p)
        {
            std::printf("slow reader           paused %.1f s: cut off, or no event within the time-out (%lld positions "
                        "read)\n",
                        o.pause, positions);
            return false;
        }
        positions += p->type == 'P' ? 1 : 0;
        if (p->type == 'e' && p->node == "OverloadProbe" && p->value == CTestValue::sfInt32(o.events))
            break;
    }
    std::printf("slow reader           paused %.1f s: connected; the event sent at its resume arrived after %.1f ms, "
                "behind %lld positions\n",
                o.pause, ms(Clock::now() - resumed), positions);
    return true;
}

int run(const Options& o)
{
    const auto timeout = std::chrono::duration_cast<CTestClient::Ms>(std::chrono::duration<double>(o.timeout));
    // A newcomer while the scene is busy.
    const Clock::time_point start = Clock::now();
    CTestClient newcomer;
    newcomer.connect(o.host, o.port, timeout);
    newcomer.hello(3, timeout);
    const Clock::time_point greeted = Clock::now();
    if (!newcomer.login("probe-new", "probe-new", "", {}, {}, timeout))
        throw std::runtime_error("the newcomer's login was refused (the probe needs the debug authenticator)");
    const Clock::time_point loggedIn = Clock::now();
    std::printf("newcomer              greeted after %.1f ms, logged in after %.1f ms\n", ms(greeted - start),
                ms(loggedIn - start));
    std::fflush(stdout);

    // Events from one client to another, each a value one above the last.
    CTestClient sender;
    CTestClient receiver;
    for (CTestClient* c : {&sender, &receiver})
    {
        c->connect(o.host, o.port, timeout);
        c->hello(3, timeout);
        const std::string user = c == &sender ? "probe-from" : "probe-to";
        if (!c->login(user, user, "", {}, {}, timeout))
            throw std::runtime_error("a probe's login was refused");
    }
    const Clock::time_point firstSent = Clock::now();
    for (int i = 0; i < o.events; ++i)
        sender.sendEvent("OverloadProbe", "set_step", CTestValue::sfInt32(i));
    int arrived = 0;
    bool inOrder = true;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (arrived < o.events && Clock::now() < deadline)
    {
        const std::optional<CTestPacket> p = receiver.readPacket(timeout);
        if (!p)
            break;
        if (p->type != 'e' || p->node != "OverloadProbe")
            continue;
        inOrder = inOrder && p->value == CTestValue::sfInt32(arrived);
        ++arrived;
    }
    std::printf("events                %d of %d arrived, %s, the last %.1f ms after the first was sent\n", arrived,
                o.events, inOrder ? "in order" : "OUT OF ORDER", ms(Clock::now() - firstSent));
    std::fflush(stdout);
    if (arrived != o.events || !inOrder)
        return 1;
    return o.pause > 0 && !slowReader(o, sender, timeout) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return runBenchTool<Options>(argc, argv, "zandrel-overload-probe", kHelp, parse, run);
}
