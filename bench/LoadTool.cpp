// zandrel-load: puts a running server under load and measures how it relays.
//
// It connects N native clients, logs each in (password = user name, as the debug authenticator
// wants), and for a given time has every client send avatar positions and transient events in
// turn while every client reads everything relayed to it. Each packet carries its send time
// (avatar: the position's x and y; event: the first component of an SFVec2d value, the sender's
// index in the second), so the delay from send to receipt is measured at every receiver. All
// clients live in this one process, so sender and receiver read the same clock.
//
// One thread per client: each client reads as soon as its socket has data. The test client
// connects and logs in; from then on the tool receives from the client's socket itself and
// decodes the frames with the client library, waiting with poll(2) on the descriptor. The test
// client waits through the socket library's poll, which sets up an epoll instance per call:
// done per received frame by dozens of threads at once, that made the tool, not the server,
// the limit. The tool only measures; it judges nothing and exits with 0 whenever the run
// itself could be carried out.

#include "tests/client/CTestClient.h"
#include "tests/client/CTestFraming.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;

constexpr std::uint8_t kSFVec2d = 23;
// The event field: the "evt" action makes it a transient event, relayed to every client (the
// sender included) under "load_evt" without touching the server's state variables or storage.
const char* const kNode = "LoadTool";
const char* const kField = "evt_load";
const char* const kRelayedField = "load_evt";
// Time the clients keep reading after the last send, for relays still under way.
constexpr Ms kDrainTime{5000};
// At rate 0, a sender that finds no room for this long sends anyway: a relay that never comes
// (its sender dropped before the server handled it) must not stop the run.
constexpr Ms kRoomWaitLimit{1000};
// Receive buffer of one client: room for several of the longest frames the server sends.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

const char* const kHelp =
    "usage: zandrel-load [OPTIONS]\n"
    "Connects native clients to a running Zandrel server, logs each in (password = user name),\n"
    "then has every client send avatar positions and events in turn while all of them read\n"
    "what the server relays. Reports packets sent, relays received, relays per second, the\n"
    "delay from send to receipt at the other clients (p50/p99/max) and dropped clients.\n"
    "\n"
    "  --host=NAME      server address (default 127.0.0.1)\n"
    "  --port=N         server port (default 12345)\n"
    "  --clients=N      number of clients (default 50)\n"
    "  --seconds=S      how long the clients send (default 10)\n"
    "  --rate=R         packets per client per second, avatar and event in turn (default 20);\n"
    "                   0 sends as fast as the relays come back, bounded by --window\n"
    "  --window=N       at rate 0: relays any client may have outstanding before the senders\n"
    "                   wait (default 100), so that no client falls behind and gets dropped;\n"
    "                   at rate 0 the delays mostly show this queue, not the server alone\n"
    "  -h, --help       this text\n"
    "\n"
    "Relays received counts every avatar position and event relayed to a client, a client's\n"
    "own events included (the server sends events back to their sender); the delays are\n"
    "measured at the other clients only. Relays still missing after the drain at clients the\n"
    "server kept are reported as missing.\n";

struct COptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 12345;
    unsigned clients = 50;
    double seconds = 10;
    double rate = 20;
    unsigned window = 100;

    // Throws std::invalid_argument with a message for the user.
    static COptions parse(int argc, char** argv, bool& help)
    {
        COptions o;
        help = false;
        for (int i = 1; i < argc; ++i)
        {
            std::string arg = argv[i];
            if (arg == "-h" || arg == "--help")
            {
                help = true;
                continue;
            }
            std::string value;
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

            if (arg == "--host")
                o.host = value;
            else if (arg == "--port")
                o.port = static_cast<std::uint16_t>(number(arg, value, 1, 65535));
            else if (arg == "--clients")
                o.clients = static_cast<unsigned>(number(arg, value, 1, 10000));
            else if (arg == "--seconds")
                o.seconds = number(arg, value, 0.001, 86400);
            else if (arg == "--rate")
                o.rate = number(arg, value, 0, 1e6);
            else if (arg == "--window")
                o.window = static_cast<unsigned>(number(arg, value, 1, 1e9));
            else
                throw std::invalid_argument("unknown option " + arg);
        }
        return o;
    }

private:
    static double number(const std::string& option, const std::string& text, double low, double high)
    {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || v < low || v > high)
            throw std::invalid_argument("bad value for " + option + ": " + text);
        return v;
    }
};

// Delays in microseconds in buckets about 3% wide (exact below 64 us), so that millions of
// samples take a fixed, small amount of memory. One per thread; merged at the end.
class CLatencyHistogram
{
public:
    void record(std::uint64_t us)
    {
        ++mBuckets[bucketOf(us)];
        ++mCount;
        mMax = std::max(mMax, us);
    }

    void merge(const CLatencyHistogram& other)
    {
        for (std::size_t i = 0; i < kBuckets; ++i)
            mBuckets[i] += other.mBuckets[i];
        mCount += other.mCount;
        mMax = std::max(mMax, other.mMax);
    }

    std::uint64_t count() const { return mCount; }
    std::uint64_t max() const { return mMax; }

    // The upper end of the bucket that holds the p-th fraction of the samples (0 when empty).
    std::uint64_t percentile(double p) const
    {
        const auto rank = static_cast<std::uint64_t>(std::max(1.0, std::ceil(p * static_cast<double>(mCount))));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets && mCount > 0; ++i)
        {
            seen += mBuckets[i];
            if (seen >= rank)
                return std::min(upperOf(i), mMax);
        }
        return mMax;
    }

private:
    // Values below 64 have a bucket each; above, 32 buckets per power of two.
    static constexpr std::size_t kExact = 64;
    static constexpr std::size_t kPerOctave = 32;
    static constexpr std::size_t kBuckets = kExact + (63 - 6 + 1) * kPerOctave;

    static std::size_t bucketOf(std::uint64_t v)
    {
        if (v < kExact)
            return static_cast<std::size_t>(v);
        const int top = 63 - __builtin_clzll(v);  // at least 6
        const int shift = top - 5;
        const std::uint64_t mantissa = v >> shift;  // 32 to 63
        return kExact + static_cast<std::size_t>(top - 6) * kPerOctave + static_cast<std::size_t>(mantissa - 32);
    }

    static std::uint64_t upperOf(std::size_t bucket)
    {
        if (bucket < kExact)
            return bucket;
        const std::size_t top = (bucket - kExact) / kPerOctave + 6;
        const std::uint64_t mantissa = (bucket - kExact) % kPerOctave + 32;
        const std::size_t shift = top - 5;
        return shift >= 58 ? UINT64_MAX : ((mantissa + 1) << shift) - 1;
    }

    std::vector<std::uint64_t> mBuckets = std::vector<std::uint64_t>(kBuckets, 0);
    std::uint64_t mCount = 0;
    std::uint64_t mMax = 0;
};

class CLoadRun;

// One logged-in client and the thread that drives it. The counters the other threads read
// (for the rate-0 window) are atomic; everything else belongs to the client's thread until it
// has been joined.
class CLoadClient
{
public:
    CLoadClient(CLoadRun& run, unsigned index) : mRun(run), mIndex(index) {}

    // Connects, says Hello and logs in; throws with a message when that fails.
    void logIn(const std::string& host, std::uint16_t port);
    // Reads the rest of the login traffic through the test client, then takes its token ids
    // over, so that the tool can receive from the socket itself. Call once every client has
    // logged in (and no one sends): the traffic is then finite and arrives at once.
    void takeOverReceiving();
    // The thread's body: send phase, then reading until the relays still under way are in.
    void run();
    // Sends Quit (when still connected) and closes the connection.
    void leave();

    std::atomic<std::uint64_t> mAvatarsSent{0};    // by this client; the server does not echo them
    std::atomic<std::uint64_t> mRelaysReceived{0};  // avatar positions and events of this run
    std::atomic<bool> mConnected{true};

    // Read after the thread has been joined.
    std::uint64_t mSent = 0;
    std::uint64_t mReceivedWhileSending = 0;
    std::uint64_t mBehindSchedule = 0;
    bool mDropped = false;
    std::string mError;
    CLatencyHistogram mLatency;

private:
    void sendAtRate(Clock::time_point start, Clock::time_point end);
    void sendUnbounded(Clock::time_point end);
    void drain();
    void sendNext();
    // Handles every packet that arrives before the deadline; false once the server has closed
    // the connection.
    bool readUntil(Clock::time_point deadline);
    // Handles what is waiting on the socket now, without waiting for more.
    bool readAvailable();
    // Waits up to timeout for bytes, receives what is there and handles every complete frame.
    // Returns the bytes received, 0 when none came, -1 once the server has closed the connection.
    // A malformed frame throws std::runtime_error, a failed receive the socket library's exception.
    int receive(int timeoutMs);
    void handle(const CTestPacket& packet, Clock::time_point received);
    void ended(bool dropped, const std::string& error);

    CLoadRun& mRun;
    const unsigned mIndex;
    CTestClient mClient;
    CTestTokenIds mTokens;  // the ids the server assigned, taken over from the client
    std::vector<std::uint8_t> mInput = std::vector<std::uint8_t>(kReceiveBuffer);
    std::size_t mFilled = 0;   // received bytes in mInput
    std::size_t mScanned = 0;  // bytes at its start known to hold no frame end
    Clock::time_point mPhaseEnd;
};

// The run: options, the shared send counters and the clients.
class CLoadRun
{
public:
    explicit CLoadRun(const COptions& options) : mOptions(options), mEpoch(Clock::now()) {}

    int execute();

    const COptions& options() const { return mOptions; }
    Clock::time_point start() const { return mStart; }
    Clock::time_point end() const { return mEnd; }
    // Microseconds since the run began: the time stamp in every packet sent.
    std::uint64_t now() const { return static_cast<std::uint64_t>(std::chrono::duration_cast<Us>(Clock::now() - mEpoch).count()); }
    std::uint64_t sinceEpoch(Clock::time_point t) const { return static_cast<std::uint64_t>(std::chrono::duration_cast<Us>(t - mEpoch).count()); }

    // Counted before the packet goes out, so that a receiver never seems ahead of the senders.
    void countEvent() { ++mEventsSent; }
    void countAvatar(CLoadClient& sender)
    {
        ++mAvatarsSent;
        ++sender.mAvatarsSent;
    }
    void senderFinished() { --mSenders; }
    bool sendersFinished() const { return mSenders.load() == 0; }

    // Relays a client should have received so far but has not: every event, and every avatar
    // position of the others.
    std::int64_t outstanding(const CLoadClient& c) const
    {
        const std::uint64_t expected = mEventsSent.load() + mAvatarsSent.load() - c.mAvatarsSent.load();
        return static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(c.mRelaysReceived.load());
    }
    // At rate 0: true while no connected client has --window relays outstanding.
    bool hasRoom() const
    {
        for (const auto& c : mClients)
            if (c->mConnected.load() && outstanding(*c) >= static_cast<std::int64_t>(mOptions.window))
                return false;
        return true;
    }

private:
    // Runs work on every client at once, one thread each, and returns when all have finished.
    template <class Work>
    void inParallel(const Work& work)
    {
        std::vector<std::thread> threads;
        threads.reserve(mClients.size());
        for (auto& c : mClients)
            threads.emplace_back([&work, &client = *c] { work(client); });
        for (std::thread& t : threads)
            t.join();
    }
    void report(double loginSeconds) const;

    const COptions mOptions;
    const Clock::time_point mEpoch;
    Clock::time_point mStart;
    Clock::time_point mEnd;
    std::atomic<std::uint64_t> mEventsSent{0};
    std::atomic<std::uint64_t> mAvatarsSent{0};
    std::atomic<unsigned> mSenders{0};
    std::vector<std::unique_ptr<CLoadClient>> mClients;
};

void CLoadClient::logIn(const std::string& host, std::uint16_t port)
{
    const std::string user = "load" + std::to_string(mIndex + 1);
    mClient.connect(host, port);
    mClient.hello();
    if (!mClient.login(user, user))
        throw std::runtime_error("the server refused the login of " + user
                                 + " (the load tool needs the debug authenticator: password = user name)");
}

void CLoadClient::takeOverReceiving()
{
    // Quiet for a while means the whole burst (the joins of later clients, a token list) has
    // been read, a frame split over two reads included, so no partial frame stays behind.
    while (mClient.readPacket(Ms(20)))
    {
    }
    if (mClient.isClosedByServer())
        throw std::runtime_error("the server closed the connection after the login");
    mTokens = mClient.tokenIds();
}

void CLoadClient::run()
{
    mPhaseEnd = mRun.end();
    try
    {
        std::this_thread::sleep_until(mRun.start());
        if (mRun.options().rate > 0)
            sendAtRate(mRun.start(), mRun.end());
        else
            sendUnbounded(mRun.end());
    }
    catch (const Poco::Exception& e)
    {
        ended(true, e.displayText());
    }
    catch (const std::exception& e)
    {
        ended(false, e.what());
    }
    mRun.senderFinished();
    try
    {
        drain();
    }
    catch (const Poco::Exception& e)
    {
        ended(true, e.displayText());
    }
    catch (const std::exception& e)
    {
        ended(false, e.what());
    }
}

void CLoadClient::leave()
{
    if (mConnected.load())
    {
        try
        {
            mClient.sendQuit(0);
        }
        catch (const Poco::Exception&)
        {
            // Dropped at the very end: closing is all that is left to do.
        }
    }
    mClient.close();
}

void CLoadClient::sendAtRate(Clock::time_point start, Clock::time_point end)
{
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mRun.options().rate));
    // Spread the clients over one interval so that they do not all send in the same instant.
    Clock::time_point next = start + interval * mIndex / mRun.options().clients;
    while (mConnected.load())
    {
        const Clock::time_point now = Clock::now();
        if (now >= end)
            return;
        if (now >= next)
        {
            sendNext();
            next += interval;
            // A tool that cannot keep up sends late rather than in a burst; counted, so that the
            // report shows when the tool and not the server was the limit.
            if (now - next > interval)
            {
                ++mBehindSchedule;
                next = now + interval;
            }
            continue;
        }
        if (!readUntil(std::min(next, end)))
            return ended(true, "connection closed by the server");
    }
}

void CLoadClient::sendUnbounded(Clock::time_point end)
{
    Clock::time_point waitingSince{};
    bool waiting = false;
    while (mConnected.load())
    {
        if (!readAvailable())
            return ended(true, "connection closed by the server");
        const Clock::time_point now = Clock::now();
        if (now >= end)
            return;
        if (mRun.hasRoom() || (waiting && now - waitingSince > kRoomWaitLimit))
        {
            waiting = false;
            sendNext();
            continue;
        }
        if (!waiting)
        {
            waiting = true;
            waitingSince = now;
        }
        if (!readUntil(std::min(now + Ms(1), end)))
            return ended(true, "connection closed by the server");
    }
}

void CLoadClient::drain()
{
    const Clock::time_point deadline = mRun.end() + kDrainTime;
    while (mConnected.load() && Clock::now() < deadline)
    {
        if (mRun.sendersFinished() && mRun.outstanding(*this) <= 0)
            return;
        if (!readUntil(std::min(Clock::now() + Ms(10), deadline)))
            return ended(true, "connection closed by the server");
    }
}

void CLoadClient::sendNext()
{
    const std::uint64_t t = mRun.now();
    if (mSent % 2 == 0)
    {
        // Floats hold integers below 2^24 exactly: the time stamp travels in two parts.
        const CTestVec3 position{static_cast<float>(t >> 20), static_cast<float>(t & 0xFFFFF), 0.0f};
        mRun.countAvatar(*this);
        mClient.sendAvatar(position, CTestVec3{0.0f, 0.0f, 0.0f});
    }
    else
    {
        const double parts[2] = {static_cast<double>(t), static_cast<double>(mIndex)};
        std::vector<std::uint8_t> wire(sizeof parts);
        std::memcpy(wire.data(), parts, sizeof parts);  // little-endian host, like the wire
        mRun.countEvent();
        mClient.sendEvent(kNode, kField, CTestValue::raw(kSFVec2d, std::move(wire)));
    }
    ++mSent;
}

bool CLoadClient::readUntil(Clock::time_point deadline)
{
    for (;;)
    {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        // poll(2) waits whole milliseconds; round up so that it really waits.
        const auto wait = std::chrono::duration_cast<Ms>(left + Ms(1) - Clock::duration(1));
        if (receive(static_cast<int>(wait.count())) < 0)
            return false;
    }
}

bool CLoadClient::readAvailable()
{
    int n = 0;
    while ((n = receive(0)) > 0)
    {
    }
    return n == 0;
}

int CLoadClient::receive(int timeoutMs)
{
    pollfd p{};
    p.fd = mClient.socket().impl()->sockfd();
    p.events = POLLIN;
    if (::poll(&p, 1, timeoutMs) <= 0)
        return 0;  // nothing in time (or a signal: the caller simply waits again)
    if (mFilled == mInput.size())
        throw std::runtime_error("a frame from the server is longer than the receive buffer");
    int n = 0;
    try
    {
        n = mClient.socket().receiveBytes(mInput.data() + mFilled, static_cast<int>(mInput.size() - mFilled));
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        n = 0;
    }
    if (n <= 0)
        return -1;
    mFilled += static_cast<std::size_t>(n);
    const Clock::time_point now = Clock::now();

    // A count byte of the zero-run escape is never 0, so two zero bytes in a row end a frame.
    std::size_t begin = 0;
    for (std::size_t i = mScanned; i + 1 < mFilled; ++i)
    {
        if (mInput[i] != 0 || mInput[i + 1] != 0)
            continue;
        const CTestBytes escaped(mInput.begin() + static_cast<std::ptrdiff_t>(begin), mInput.begin() + static_cast<std::ptrdiff_t>(i));
        handle(CTestPacket::decode(CTestFraming::serverPacket(escaped), mTokens), now);
        begin = i + 2;
        i = begin - 1;
    }
    std::copy(mInput.begin() + static_cast<std::ptrdiff_t>(begin), mInput.begin() + static_cast<std::ptrdiff_t>(mFilled), mInput.begin());
    mFilled -= begin;
    mScanned = mFilled > 0 ? mFilled - 1 : 0;
    return n;
}

void CLoadClient::handle(const CTestPacket& packet, Clock::time_point received)
{
    std::uint64_t sent = 0;
    bool fromOther = true;
    if (packet.type == 'P')
    {
        CTestPacketReader r = packet.body();
        r.u32();  // sender id
        const CTestVec3 position = r.vec3();
        sent = (static_cast<std::uint64_t>(position[0]) << 20) | static_cast<std::uint64_t>(position[1]);
    }
    else if (packet.type == 'e' && packet.node == kNode && packet.field == kRelayedField
             && packet.value.type == kSFVec2d && packet.value.wire.size() == 2 * sizeof(double))
    {
        double parts[2];
        std::memcpy(parts, packet.value.wire.data(), sizeof parts);
        sent = static_cast<std::uint64_t>(parts[0]);
        fromOther = static_cast<unsigned>(parts[1]) != mIndex;
    }
    else
        return;  // joins, leaves, tokens, other users' traffic

    ++mRelaysReceived;
    if (received < mPhaseEnd)
        ++mReceivedWhileSending;
    const std::uint64_t at = mRun.sinceEpoch(received);
    if (fromOther)
        mLatency.record(at > sent ? at - sent : 0);
}

void CLoadClient::ended(bool dropped, const std::string& error)
{
    mConnected = false;
    mDropped = dropped;
    mError = error;
}

int CLoadRun::execute()
{
    const Clock::time_point loginStart = Clock::now();
    for (unsigned i = 0; i < mOptions.clients; ++i)
    {
        auto client = std::make_unique<CLoadClient>(*this, i);
        try
        {
            client->logIn(mOptions.host, mOptions.port);
        }
        catch (const Poco::Exception& e)
        {
            std::fprintf(stderr, "zandrel-load: client %u: %s\n", i + 1, e.displayText().c_str());
            return 1;
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "zandrel-load: client %u: %s\n", i + 1, e.what());
            return 1;
        }
        mClients.push_back(std::move(client));
    }
    const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
    // In parallel: each client waits for a quiet moment on its connection.
    inParallel([](CLoadClient& client) {
        try
        {
            client.takeOverReceiving();
        }
        catch (const std::exception& e)
        {
            client.mError = e.what();
        }
    });
    for (std::size_t i = 0; i < mClients.size(); ++i)
        if (!mClients[i]->mError.empty())
        {
            std::fprintf(stderr, "zandrel-load: client %zu: %s\n", i + 1, mClients[i]->mError.c_str());
            return 1;
        }

    // A common start, a little ahead, so that every thread is ready when sending begins.
    mStart = Clock::now() + Ms(100);
    mEnd = mStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mOptions.seconds));
    mSenders = mOptions.clients;
    inParallel([](CLoadClient& client) { client.run(); });

    report(loginSeconds);
    for (auto& c : mClients)
        c->leave();
    return 0;
}

void CLoadRun::report(double loginSeconds) const
{
    CLatencyHistogram latency;
    std::uint64_t sent = 0, received = 0, receivedWhileSending = 0, behind = 0, missing = 0;
    unsigned dropped = 0, failed = 0, errors = 0;
    constexpr unsigned kErrorsShown = 5;  // the first few; the rest are usually the same
    for (std::size_t i = 0; i < mClients.size(); ++i)
    {
        const CLoadClient* c = mClients[i].get();
        latency.merge(c->mLatency);
        sent += c->mSent;
        received += c->mRelaysReceived.load();
        receivedWhileSending += c->mReceivedWhileSending;
        behind += c->mBehindSchedule;
        if (c->mConnected.load())
            missing += static_cast<std::uint64_t>(std::max<std::int64_t>(0, outstanding(*c)));
        else if (c->mDropped)
            ++dropped;
        else
            ++failed;
        if (!c->mError.empty() && ++errors <= kErrorsShown)
            std::printf("client %u: %s\n", static_cast<unsigned>(i + 1), c->mError.c_str());
    }
    if (errors > kErrorsShown)
        std::printf("(and %u more clients ended early)\n", errors - kErrorsShown);
    const double seconds = mOptions.seconds;
    const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000.0; };

    std::printf("server                %s:%u\n", mOptions.host.c_str(), static_cast<unsigned>(mOptions.port));
    std::printf("clients               %u (logged in within %.2f s)\n", mOptions.clients, loginSeconds);
    if (mOptions.rate > 0)
        std::printf("rate                  %g packets per client per second, for %g s\n", mOptions.rate, seconds);
    else
        std::printf("rate                  unbounded (window %u relays per client), for %g s\n", mOptions.window, seconds);
    std::printf("packets sent          %llu (%.0f/s)\n", static_cast<unsigned long long>(sent), static_cast<double>(sent) / seconds);
    std::printf("relays received       %llu (%llu while sending: %.0f/s)\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(receivedWhileSending), static_cast<double>(receivedWhileSending) / seconds);
    std::printf("relays missing        %llu (at clients still connected, after draining for at most %lld s)\n",
                static_cast<unsigned long long>(missing), static_cast<long long>(kDrainTime.count() / 1000));
    std::printf("delay to others       p50 %.3f ms, p99 %.3f ms, max %.3f ms (%llu samples)\n", ms(latency.percentile(0.50)),
                ms(latency.percentile(0.99)), ms(latency.max()), static_cast<unsigned long long>(latency.count()));
    std::printf("clients dropped       %u\n", dropped);
    if (failed > 0)
        std::printf("clients failed        %u (malformed data from the server)\n", failed);
    if (behind > 0)
        std::printf("behind schedule       %llu times a client's sends fell an interval behind (busy tool threads, or\n"
                    "                      a socket the server did not empty, set the pace, not --rate)\n",
                    static_cast<unsigned long long>(behind));
}
} // namespace

int main(int argc, char** argv)
{
    // A send to a connection the server has dropped must fail with an error, not end the tool.
    std::signal(SIGPIPE, SIG_IGN);
    COptions options;
    try
    {
        bool help = false;
        options = COptions::parse(argc, argv, help);
        if (help)
        {
            std::fputs(kHelp, stdout);
            return 0;
        }
    }
    catch (const std::invalid_argument& e)
    {
        std::fprintf(stderr, "zandrel-load: %s\n%s", e.what(), kHelp);
        return 2;
    }
    CLoadRun run(options);
    return run.execute();
}
