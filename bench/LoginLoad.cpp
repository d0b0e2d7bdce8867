// zandrel-login-load: what logins cost the clients that are in the scene already, and what
// connections that never speak cost those that come later.
//
// Logins (default): two clients log in and one sends numbered chat lines to the other at a fixed
// rate, which measures the relay delay from send to receipt (both in this process, one clock).
// Meanwhile bursts of newcomers log in (--burst at once, every --interval-ms, --logins in all).
// Reports the chat delay, how many logins were accepted and how long they took.
//
// Silent (--silent=N): N connections are opened that send nothing; then legitimate clients
// log in, one at the start and one every second. Reports how long the logins took and when the
// server closed the silent connections (the last one, and how many were still open at the end).
//
// It measures only; it exits with 0 whenever the run could be carried out.

#include "bench/BenchOptions.h"
#include "tests/client/CTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
using Us = std::chrono::microseconds;

const char* const kHelp =
    "usage: zandrel-login-load [OPTIONS]\n"
    "  --host=ADDRESS    server address, numeric (default 127.0.0.1)\n"
    "  --port=N          server port (default 12345)\n"
    "  --logins=N        newcomers that log in (default 9)\n"
    "  --burst=N         newcomers that log in at once (default 3)\n"
    "  --interval-ms=N   between two bursts (default 1500)\n"
    "  --user=PREFIX     newcomers log in as PREFIX1, PREFIX2, ... (default slow)\n"
    "  --password=TEXT   every password (default: the user name)\n"
    "  --rate=R          chat lines a second between the two clients (default 50)\n"
    "  --silent=N        instead: N connections that never speak (see the source)\n"
    "  --wait=S          silent: how long to wait for them to be closed (default 30)\n";

// An empty mPassword makes logIn use each user's own name as the password.
struct Options
{
    std::string mHost = "127.0.0.1";
    std::uint16_t mPort = 12345;
    int mLogins = 9;
    int mBurst = 3;
    int mIntervalMs = 1500;
    std::string mUser = "slow";
    std::string mPassword;
    int mRate = 50;
    int mSilent = 0;
    int mWait = 30;
};

bool parse(int argc, char** argv, Options& options)
{
    // count builds a setter that clamps to at least `least`. atoi returns 0 for text that is not a
    // number, so "--burst=x" becomes 1 and "--logins=-4" becomes 0.
    const auto count = [](int& target, int least) { return [&target, least](const char* v) { target = std::max(least, std::atoi(v)); }; };
    return parseBenchOptions(
        argc, argv,
        {{"--host=", [&](const char* v) { options.mHost = v; }},
         {"--port=", [&](const char* v) { options.mPort = static_cast<std::uint16_t>(std::atoi(v)); }},
         {"--logins=", count(options.mLogins, 0)},
         {"--burst=", count(options.mBurst, 1)},
         {"--interval-ms=", count(options.mIntervalMs, 0)},
         {"--user=", [&](const char* v) { options.mUser = v; }},
         {"--password=", [&](const char* v) { options.mPassword = v; }},
         {"--rate=", count(options.mRate, 1)},
         {"--silent=", count(options.mSilent, 0)},
         {"--wait=", count(options.mWait, 1)}});
}

double ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

// p50, p90 and the largest of the values (microseconds), in milliseconds.
void report(const char* what, std::vector<std::int64_t> values)
{
    // values is a copy, so sorting it leaves the caller's vector alone. at(p) takes the index
    // floor(p × (n − 1)): with 10 values p50 reads index 4 and p90 reads index 8. An empty set
    // reports 0 for every figure.
    std::sort(values.begin(), values.end());
    const auto at = [&](double p) {
        return values.empty() ? 0.0 : ms(values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))]);
    };
    std::printf("%s ms: n %zu  p50 %.2f  p90 %.2f  max %.2f\n", what, values.size(), at(0.5), at(0.9),
                values.empty() ? 0.0 : ms(values.back()));
}

// Logs the user in and returns the client, or null when the login was refused or failed.
std::unique_ptr<CTestClient> logIn(const Options& options, const std::string& user)
{
    // Callers catch what connect, hello or login throw and count it as a failed login, just like a
    // refused one.
    auto client = std::make_unique<CTestClient>();
    client->connect(options.mHost, options.mPort, std::chrono::seconds(30));
    client->hello(3, std::chrono::seconds(30));
    const std::string password = options.mPassword.empty() ? user : options.mPassword;
    if (!client->login(user, password, "", {}, {}, std::chrono::seconds(60)))
        return nullptr;
    return client;
}

int runLogins(const Options& options)
{
    // Both chat clients log in before start is taken, so their logins are not part of any measured
    // time.
    auto sender = logIn(options, "chat-a");
    auto receiver = logIn(options, "chat-b");
    if (!sender || !receiver)
        throw std::runtime_error("the two chat clients were refused");

    const Clock::time_point start = Clock::now();
    const auto now = [&] { return std::chrono::duration_cast<Us>(Clock::now() - start).count(); };
    // One span per burst, with the burst count rounded up. With the defaults (9 logins, bursts of
    // 3, 1500 ms) that is 3 × 1500 = 4500 ms, so total = 50 × (4.5 + 4) = 425 chat lines. The chat
    // therefore runs about 4 s past the start of the last burst.
    const auto loginSpan = std::chrono::milliseconds(
        options.mIntervalMs * ((options.mLogins + options.mBurst - 1) / options.mBurst));
    const int total = static_cast<int>(options.mRate * (std::chrono::duration<double>(loginSpan).count() + 4.0));
    // Slot 0 is unused because line numbers start at 1. The entries are atomic because the sending
    // loop writes them while the reading thread reads them.
    std::vector<std::atomic<std::int64_t>> sentAt(static_cast<std::size_t>(total) + 1);

    std::vector<std::int64_t> delays;
    // The reader stops after total delays or after 10 s with no packet. A lost line therefore
    // leaves delays short of total and ends the read only through that time-out.
    std::thread reading([&] {
        while (static_cast<int>(delays.size()) < total)
        {
            const auto packet = receiver->readPacket(std::chrono::seconds(10));
            if (!packet)
                break;
            // Only chat lines ('C') whose first body field is the sender's client id count. The u8
            // after the id is skipped, and the text that follows is the line number.
            if (packet->type != 'C')
                continue;
            CTestPacketReader r = packet->body();
            if (r.u32() != sender->clientId())
                continue;
            r.u8();
            const int n = std::atoi(r.str().c_str());
            // The range check keeps a stray number from indexing outside sentAt.
            if (n >= 1 && n <= total)
                delays.push_back(now() - sentAt[static_cast<std::size_t>(n)].load());
        }
    });

    // mutex guards newcomers, loginTimes and refused, which every login thread of a burst updates.
    std::mutex mutex;
    std::vector<std::unique_ptr<CTestClient>> newcomers;
    std::vector<std::int64_t> loginTimes;
    int refused = 0;
    std::thread loggingIn([&] {
        // next runs across bursts, so users are numbered PREFIX1 to PREFIXmLogins. Burst b is due
        // 500 + b × interval ms after start. Each burst is joined before the next sleep, so a
        // burst slower than the interval makes the next one start late, because sleep_until
        // returns at once.
        int next = 1;
        for (int burst = 0; next <= options.mLogins; ++burst)
        {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(500 + burst * options.mIntervalMs));
            std::vector<std::thread> threads;
            for (int i = 0; i < options.mBurst && next <= options.mLogins; ++i, ++next)
                threads.emplace_back([&, user = options.mUser + std::to_string(next)] {
                    const std::int64_t before = now();
                    std::unique_ptr<CTestClient> client;
                    try
                    {
                        // An exception here leaves client null, so the user is counted as refused
                        // or failed.
                        client = logIn(options, user);
                    }
                    catch (const std::exception&)
                    {
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    if (client)
                    {
                        loginTimes.push_back(now() - before);
                        // The accepted newcomers are kept in the vector, so their connections stay
                        // open until runLogins returns.
                        newcomers.push_back(std::move(client));
                    }
                    else
                        ++refused;
                });
            for (std::thread& thread : threads)
                thread.join();
        }
    });

    // With rate 50 the interval is 20,000 µs. Sending at start + interval × n keeps an absolute
    // schedule, so one late send does not shift the ones after it.
    const auto interval = std::chrono::microseconds(1000000 / options.mRate);
    for (int n = 1; n <= total; ++n)
    {
        std::this_thread::sleep_until(start + interval * n);
        // The send time is stored before the send, so it is already set when the reader sees the
        // relayed line.
        sentAt[static_cast<std::size_t>(n)] = now();
        sender->sendChat(std::to_string(n));
        // Reads whatever has arrived for the sender without waiting, so its own incoming traffic
        // does not pile up unread during the run.
        while (sender->readPacket(std::chrono::milliseconds(0)))
        {
        }
    }
    loggingIn.join();
    reading.join();

    // relayed can be below sent when the reader gave up after its 10-second wait.
    std::printf("chat lines sent %d, relayed %zu\n", total, delays.size());
    report("chat delay", delays);
    std::printf("logins accepted %zu, refused or failed %d\n", loginTimes.size(), refused);
    report("login time", loginTimes);
    return 0;
}

int runSilent(const Options& options)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.mPort);
    // Raw sockets need a numeric address, unlike the test client used for the legitimate logins.
    if (::inet_pton(AF_INET, options.mHost.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("--host must be a numeric IPv4 address for --silent");

    const Clock::time_point start = Clock::now();
    const auto now = [&] { return std::chrono::duration_cast<Us>(Clock::now() - start).count(); };
    std::vector<int> silent;
    // Connections are opened one after another. The first failure stops the loop, and the
    // connections opened so far are kept and measured.
    for (int i = 0; i < options.mSilent; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        {
            std::fprintf(stderr, "silent connection %d: %s\n", i, std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
            break;
        }
        silent.push_back(fd);
    }
    std::printf("silent connections opened %zu in %.0f ms\n", silent.size(), ms(now()));

    std::vector<std::int64_t> loginTimes;
    int refused = 0;
    // Five logins are due 0 to 4 s after start. start was taken before the silent connections were
    // opened, so if opening took longer, the early sleeps return at once. Only this thread touches
    // loginTimes and refused until the join.
    std::thread legitimate([&] {
        for (int i = 0; i < 5; ++i)
        {
            std::this_thread::sleep_until(start + std::chrono::seconds(i));
            const std::int64_t before = now();
            try
            {
                if (logIn(options, "legit" + std::to_string(i)))
                {
                    loginTimes.push_back(now() - before);
                    continue;
                }
            }
            catch (const std::exception&)
            {
            }
            ++refused;
        }
    });

    // Each silent connection is done when the server closes it (end of stream or reset).
    std::vector<pollfd> open;
    for (const int fd : silent)
        open.push_back(pollfd{fd, POLLIN, 0});
    std::int64_t lastClose = 0;
    const auto deadline = start + std::chrono::seconds(options.mWait);
    // Polls until every silent connection is closed or until mWait seconds after start (30 by
    // default).
    while (!open.empty() && Clock::now() < deadline)
    {
        // The 200 ms poll time-out keeps the deadline checked even when nothing happens.
        if (::poll(open.data(), open.size(), 200) <= 0)
            continue;
        for (std::size_t i = 0; i < open.size();)
        {
            char byte = 0;
            // End of stream gives recv 0 and a reset gives −1, and either counts as closed. If a
            // byte arrives instead, the connection stays open and that byte is consumed.
            if (open[i].revents && ::recv(open[i].fd, &byte, 1, MSG_DONTWAIT) <= 0)
            {
                ::close(open[i].fd);
                // The last entry is moved into the closed slot and i is not advanced, so the moved
                // entry is checked in the same pass. Order does not matter here.
                open[i] = open.back();
                open.pop_back();
                // lastClose is in microseconds since start, the moment the tool noticed the close.
                lastClose = now();
                continue;
            }
            ++i;
        }
    }
    legitimate.join();
    // closed is the number opened minus those still in open. An early failure while opening lowers
    // both figures.
    std::printf("silent connections closed by the server %zu, still open %zu; last closed at %.0f ms\n",
                silent.size() - open.size(), open.size(), ms(lastClose));
    std::printf("legitimate logins accepted %zu, refused or failed %d\n", loginTimes.size(), refused);
    report("legitimate login time", loginTimes);
    // Connections the server never closed are closed here, after the report.
    for (const pollfd& p : open)
        ::close(p.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return runBenchTool<Options>(argc, argv, "zandrel-login-load", kHelp, parse, [](const Options& options) {
        // Any --silent above 0 switches the whole run to the silent mode and ignores the login
        // options.
        return options.mSilent > 0 ? runSilent(options) : runLogins(options);
    });
}
