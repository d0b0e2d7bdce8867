// zandrel-stored-delay: the relay delay of events that change shared fields, which the server
// keeps and hands to its state storage (unlike the transient events of zandrel-load).
//
// One client sends "set_" events with increasing SFInt32 values on a few fields of one node at
// a fixed rate; another client receives the relays and measures the delay from send to receipt
// (both in this process, on one clock). Halfway through, a third client connects and logs in,
// and the time that takes is reported too. Run it once against a healthy database and once
// while the database is paused (scripts/mariadb-test-server.sh pause) to compare. It measures
// only; it exits with 0 whenever the run could be carried out.

#include "bench/BenchOptions.h"
#include "tests/client/CTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Us = std::chrono::microseconds;

const char* const kNode = "DelayProbe";

const char* const kHelp =
    "usage: zandrel-stored-delay [OPTIONS]\n"
    "  --host=NAME       server address (default 127.0.0.1)\n"
    "  --port=N          server port (default 12345)\n"
    "  --seconds=S       how long events are sent (default 10)\n"
    "  --rate=R          events per second (default 50)\n"
    "  --variables=N     fields the events change, in turn (default 8)\n";

struct Options
{
    std::string mHost = "127.0.0.1";
    std::uint16_t mPort = 12345;
    int mSeconds = 10;
    int mRate = 50;
    int mVariables = 8;
};

bool parse(int argc, char** argv, Options& options)
{
    return parseBenchOptions(
        argc, argv,
        {{"--host=", [&](const char* v) { options.mHost = v; }},
         {"--port=", [&](const char* v) { options.mPort = static_cast<std::uint16_t>(std::atoi(v)); }},
         {"--seconds=", [&](const char* v) { options.mSeconds = std::max(1, std::atoi(v)); }},
         {"--rate=", [&](const char* v) { options.mRate = std::max(1, std::atoi(v)); }},
         {"--variables=", [&](const char* v) { options.mVariables = std::max(1, std::atoi(v)); }}});
}

std::unique_ptr<CTestClient> loggedIn(const Options& options, const std::string& user)
{
    auto client = std::make_unique<CTestClient>();
    client->connect(options.mHost, options.mPort);
    client->hello();
    if (!client->login(user, user))
        throw std::runtime_error("log-in refused for " + user);
    return client;
}

std::int32_t intOf(const CTestValue& value)
{
    std::int32_t number = 0;
    if (value.wire.size() >= sizeof number)
        std::memcpy(&number, value.wire.data(), sizeof number);
    return number;
}

double ms(std::int64_t us)
{
    return static_cast<double>(us) / 1000.0;
}

int run(const Options& options)
{
    auto sender = loggedIn(options, "delay-sender");
    auto receiver = loggedIn(options, "delay-receiver");

    const int total = options.mSeconds * options.mRate;
    // Send time of value n (1-based), in microseconds since the start.
    std::vector<std::atomic<std::int64_t>> sentAt(static_cast<std::size_t>(total) + 1);
    const Clock::time_point start = Clock::now();
    const auto now = [&] { return std::chrono::duration_cast<Us>(Clock::now() - start).count(); };

    std::vector<std::int64_t> delays;
    std::thread reading([&] {
        // Until every value has come, or nothing has come for two seconds after the end.
        while (static_cast<int>(delays.size()) < total)
        {
            const auto packet = receiver->readPacket(std::chrono::milliseconds(
                now() > static_cast<std::int64_t>(options.mSeconds) * 1000000 ? 2000 : 60000));
            if (!packet)
                break;
            if (packet->type != 'e' || packet->node != kNode)
                continue;
            const std::int32_t n = intOf(packet->value);
            if (n >= 1 && n <= total)
                delays.push_back(now() - sentAt[static_cast<std::size_t>(n)].load());
        }
    });

    std::int64_t loginUs = -1;
    std::thread loggingIn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.mSeconds * 500));
        const std::int64_t before = now();
        auto late = loggedIn(options, "delay-late");
        loginUs = now() - before;
    });

    const auto interval = std::chrono::microseconds(1000000 / options.mRate);
    for (int n = 1; n <= total; ++n)
    {
        std::this_thread::sleep_until(start + interval * n);
        sentAt[static_cast<std::size_t>(n)] = now();
        sender->sendEvent(kNode, "set_v" + std::to_string(n % options.mVariables), CTestValue::sfInt32(n));
        // The sender's own relays are read and dropped, so that its socket never fills.
        while (sender->readPacket(std::chrono::milliseconds(0)))
        {
        }
    }
    loggingIn.join();
    reading.join();

    std::sort(delays.begin(), delays.end());
    const auto at = [&](double p) {
        if (delays.empty())
            return 0.0;
        return ms(delays[static_cast<std::size_t>(p * static_cast<double>(delays.size() - 1))]);
    };
    std::printf("events sent %d, relayed %zu\n", total, delays.size());
    std::printf("relay delay ms: p50 %.2f  p90 %.2f  max %.2f\n", at(0.5), at(0.9),
                delays.empty() ? 0.0 : ms(delays.back()));
    std::printf("log-in during the run: %.1f ms\n", ms(loginUs));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return runBenchTool<Options>(argc, argv, "zandrel-stored-delay", kHelp, parse, run);
}
