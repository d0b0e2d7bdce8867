// zandrel-load: puts a running server under load and measures how it relays.
//
// It connects N clients and, for a given time, has every client send packets at a rate (or as
// fast as its own packets come back) while every client reads everything relayed to it. Each
// packet carries its send time, so the delay from send to receipt is measured at every receiver;
// all clients live in this one process, so sender and receiver read the same clock.
//
// Two protocols, driven the same way, so that this server can be compared with a mature
// pub/sub server on one machine:
// - zandrel: the native protocol. Each client says Hello and logs in (password = user name, as
//   the debug authenticator wants), then sends avatar positions and transient events in turn
//   (or events only). An avatar position carries the time in its x and y; an event carries a
//   16-byte SFVec2d: the time, and the sender's index (the server sends events back to their
//   sender too, so a client sees its own).
// - redis: RESP3 (HELLO 3, so that one connection may both subscribe and publish). Every client
//   SUBSCRIBEs one channel and PUBLISHes 16-byte payloads to it, the same two numbers.
//
// The clients are spread over a few threads, each waiting on all of its connections with one
// epoll set and reading whatever a connection holds in large reads, and received frames are
// parsed in place. The test client's decoder takes about 1.5 us per frame (a cipher set up per
// frame, copies, map look-ups): at millions of deliveries per second that alone would need more
// CPUs than the machine has. So relayed avatar positions and load events take a fast path; the
// form an event takes there is learnt from the test client's decoder, which handles the first
// one and every other packet. The tool only measures; it judges nothing and exits with 0
// whenever the run itself could be carried out.

#include "tests/client/CTestClient.h"
#include "tests/client/CTestFraming.h"
#include "tests/client/CTestPacket.h"

#include <cryptopp/aes.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSFVec2d = 23;
// The event field: the "evt" action makes it a transient event, relayed to every client (the
// sender included) under "load_evt" without touching the server's state variables or storage.
const char* const kNode = "LoadTool";
const char* const kField = "evt_load";
const char* const kRelayedField = "load_evt";
// The channel every Redis client subscribes to and publishes on.
const char* const kChannel = "zandrel-load";
// Time stamp and sender index, two little-endian doubles, in every event and publication.
constexpr std::size_t kPayloadSize = 16;
// Time the clients keep reading after the last send, for relays still under way.
constexpr Ms kDrainTime{5000};
// At rate 0, a sender that finds no room for this long sends anyway: a relay that never comes
// (its sender dropped before the server handled it) must not stop the run.
constexpr Ms kRoomWaitLimit{1000};
// Time for every client to connect and log in.
constexpr Ms kLoginTimeout{60000};
// One read from a socket; a thread's connections share one buffer of this size.
constexpr std::size_t kReadSize = 256 * 1024;
// Reads from one connection per wake-up, so that one busy connection does not starve the rest.
constexpr int kReadsPerWake = 4;
// A frame or reply that is still incomplete at this size is taken as malformed.
constexpr std::size_t kMaxIncomplete = 16 * 1024 * 1024;

const char* const kHelp =
    "usage: zandrel-load [OPTIONS]\n"
    "Connects clients to a running server and has every client send packets while all of them\n"
    "read what the server relays. Reports packets sent, relays received, relays per second, the\n"
    "delay from send to receipt at the other clients (p50/p90/p99/max), dropped clients and the\n"
    "tool's own CPU time.\n"
    "\n"
    "  --protocol=P     zandrel (default): native clients log in (password = user name, so the\n"
    "                   server needs the debug authenticator) and send avatar positions and\n"
    "                   events; redis: RESP3 clients SUBSCRIBE one channel and PUBLISH to it\n"
    "  --packets=K      zandrel: mixed (default) sends avatar positions and events in turn,\n"
    "                   events sends 16-byte events only (the size of a redis publication)\n"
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
    "  --idle           the clients connect (and log in or subscribe) and send nothing; they read\n"
    "                   for --seconds. \"logged in\" is printed once all are connected\n"
    "  -h, --help       this text\n"
    "\n"
    "Relays received counts every avatar position, event and publication delivered to a client,\n"
    "a client's own included; the delays are measured at the other clients only. Relays still\n"
    "missing after the drain at clients the server kept are reported as missing.\n";

enum class tProtocol
{
    Zandrel,
    Redis,
};

enum class tPackets
{
    Mixed,   // avatar positions and events in turn
    Events,  // events only
};

struct COptions
{
    tProtocol protocol = tProtocol::Zandrel;
    tPackets packets = tPackets::Mixed;
    std::string host = "127.0.0.1";
    std::uint16_t port = 12345;
    unsigned clients = 50;
    unsigned threads = 0;  // 0: chosen from the CPUs
    double seconds = 10;
    double rate = 20;
    unsigned window = 100;
    unsigned inFlight = 0;  // 0: --window decides
    bool idle = false;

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
            if (arg == "--idle")
            {
                o.idle = true;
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

            if (arg == "--protocol")
                o.protocol = choice<tProtocol>(arg, value, {{"zandrel", tProtocol::Zandrel}, {"redis", tProtocol::Redis}});
            else if (arg == "--packets")
                o.packets = choice<tPackets>(arg, value, {{"mixed", tPackets::Mixed}, {"events", tPackets::Events}});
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
            else
                throw std::invalid_argument("unknown option " + arg);
        }
        if (o.inFlight > 0 && o.protocol == tProtocol::Zandrel && o.packets == tPackets::Mixed)
            throw std::invalid_argument("--in-flight needs --packets=events: avatar positions do not come back to their sender");
        if (o.threads == 0)
            o.threads = std::max(1u, std::thread::hardware_concurrency() / 2);
        o.threads = std::min(o.threads, o.clients);
        return o;
    }

    // True when the clients send as fast as their packets come back, each keeping inFlight under way.
    bool boundedInFlight() const { return rate == 0 && inFlight > 0; }

private:
    static double number(const std::string& option, const std::string& text, double low, double high)
    {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || v < low || v > high)
            throw std::invalid_argument("bad value for " + option + ": " + text);
        return v;
    }

    template <class T>
    static T choice(const std::string& option, const std::string& text, std::initializer_list<std::pair<const char*, T>> choices)
    {
        for (const auto& [name, v] : choices)
            if (text == name)
                return v;
        throw std::invalid_argument("bad value for " + option + ": " + text);
    }
};

// Delays in microseconds in buckets about 3% wide (exact below 64 us), so that millions of
// samples take a fixed, small amount of memory. One per client; merged at the end.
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

// The native frame cipher (AES-128 CFB with whole-block feedback, zero IV, fresh state per
// frame) with its key schedule made once: the test client's CTestFraming builds a cipher per
// frame, which at millions of frames per second would make the tool the limit. main() checks it
// against CTestFraming before a run. One per client; not shared between threads.
class CFrameCipher
{
public:
    CFrameCipher() : mAes(kKey, sizeof kKey) {}

    void encipher(std::uint8_t* data, std::size_t size) const { run(data, size, true); }
    void decipher(std::uint8_t* data, std::size_t size) const { run(data, size, false); }

private:
    static constexpr std::uint8_t kKey[16] = {'Z', 'a', 'n', 'd', 'r', 'e', 'l', 'S', 'c', 'e', 'n', 'e', 'K', 'e', 'y', '!'};

    // Each block is XORed with the cipher of the previous ciphertext block (the IV first).
    void run(std::uint8_t* data, std::size_t size, bool encipher) const
    {
        std::uint8_t feedback[16] = {};
        std::uint8_t stream[16];
        for (std::size_t at = 0; at < size; at += 16)
        {
            mAes.ProcessBlock(feedback, stream);
            const std::size_t n = std::min<std::size_t>(16, size - at);
            if (!encipher)
                std::memcpy(feedback, data + at, n);
            for (std::size_t i = 0; i < n; ++i)
                data[at + i] ^= stream[i];
            if (encipher)
                std::memcpy(feedback, data + at, n);
        }
    }

    CryptoPP::AES::Encryption mAes;
};

// The two numbers of a payload, as SFVec2d wire bytes (little-endian host, like the wire).
void writePayload(std::uint8_t* out, std::uint64_t sentUs, unsigned sender)
{
    const double parts[2] = {static_cast<double>(sentUs), static_cast<double>(sender)};
    std::memcpy(out, parts, kPayloadSize);
}

void readPayload(const std::uint8_t* in, std::uint64_t& sentUs, unsigned& sender)
{
    double parts[2];
    std::memcpy(parts, in, kPayloadSize);
    sentUs = static_cast<std::uint64_t>(parts[0]);
    sender = static_cast<unsigned>(parts[1]);
}

class CLoadRun;

// One connection and its counters. Everything belongs to the worker thread that drives it,
// except the atomics, which other threads read (for the rate-0 window and the start); the main
// thread reads the rest once the worker has been joined. Parsing throws std::runtime_error for
// data that breaks the protocol.
class CLoadClient
{
public:
    CLoadClient(CLoadRun& run, unsigned index);
    virtual ~CLoadClient();
    CLoadClient(const CLoadClient&) = delete;
    CLoadClient& operator=(const CLoadClient&) = delete;

    // Connects (blocking, then switches the socket to non-blocking) and queues the handshake.
    // Throws std::runtime_error when the server cannot be reached.
    void connect(const std::string& host, std::uint16_t port);
    int fd() const { return mFd; }
    bool loggedIn() const { return mLoggedIn; }

    // Called by the worker once the run has a start time.
    void startSending();
    // At rate > 0: sends when the client's time has come. At rate 0: sends while there is room.
    // Returns the time the client next needs a look without data arriving.
    Clock::time_point sendDue(Clock::time_point now);
    // Reads what the socket holds (a few reads at most) into buffer, a scratch area of the
    // worker, and handles every complete frame or reply. False once the connection has ended.
    bool receive(Bytes& buffer);
    // Sends the queued output as far as the socket takes it. False once the connection has ended.
    bool flush();
    bool hasOutput() const { return !mOutput.empty(); }
    // Sends a goodbye (when still connected) without waiting, and closes the connection.
    void leave();
    // The connection has ended: dropped by the server (or a socket error), or malformed data.
    void ended(bool dropped, const std::string& error);

    std::atomic<std::uint64_t> mAvatarsSent{0};     // by this client; the server does not echo them
    std::atomic<std::uint64_t> mRelaysReceived{0};  // published after every receive
    std::atomic<bool> mConnected{true};
    bool mWantsWrite = false;   // output waits for the socket; the worker watches for room
    bool mWatchesWrite = false;  // the worker's epoll set watches for room

    // Read after the worker thread has been joined.
    std::uint64_t mSent = 0;
    std::uint64_t mReceivedWhileSending = 0;
    std::uint64_t mBehindSchedule = 0;
    bool mDropped = false;
    std::string mError;
    CLatencyHistogram mLatency;

protected:
    // Queues the opening packets of the protocol.
    virtual void queueHandshake() = 0;
    // Queues one packet of the load with the time stamp sentUs; true when it comes back to this
    // client (an event or publication), false for an avatar position.
    virtual bool queueLoadPacket(std::uint64_t sentUs) = 0;
    virtual void queueGoodbye() = 0;
    // Handles the complete frames or replies at the start of data; returns the bytes used.
    virtual std::size_t parse(const std::uint8_t* data, std::size_t size, Clock::time_point received) = 0;

    // A load packet arrived: sent at sentUs by this client (fromSelf) or another.
    void delivered(std::uint64_t sentUs, bool fromSelf, Clock::time_point received)
    {
        ++mRelays;
        if (received < mPhaseEnd)
            ++mReceivedWhileSending;
        if (fromSelf)
        {
            ++mOwnReturned;
            return;
        }
        const std::uint64_t at = sinceEpoch(received);
        mLatency.record(at > sentUs ? at - sentUs : 0);
    }
    std::uint64_t sinceEpoch(Clock::time_point t) const;

    CLoadRun& mRun;
    const unsigned mIndex;
    Bytes mOutput;
    bool mLoggedIn = false;

private:
    void queueLoad(Clock::time_point now);

    int mFd = -1;
    std::size_t mOutputSent = 0;  // bytes at the start of mOutput already sent
    Bytes mIncomplete;           // received bytes after the last complete frame or reply
    std::uint64_t mRelays = 0;
    std::uint64_t mOwnSent = 0;      // packets of this client that come back to it
    std::uint64_t mOwnReturned = 0;  // of those, the ones back
    Clock::time_point mPhaseEnd = Clock::time_point::max();
    Clock::duration mInterval{};
    Clock::time_point mNext;
    Clock::time_point mWaitingSince;
    bool mWaiting = false;
};

// A native client: Hello, login, then avatar positions and events.
class CZandrelClient : public CLoadClient
{
public:
    CZandrelClient(CLoadRun& run, unsigned index) : CLoadClient(run, index), mRandom(index + 1) {}

protected:
    void queueHandshake() override;
    bool queueLoadPacket(std::uint64_t sentUs) override;
    void queueGoodbye() override;
    std::size_t parse(const std::uint8_t* data, std::size_t size, Clock::time_point received) override;

private:
    enum class tState
    {
        Hello,
        Login,
        LoggedIn,
    };

    void queuePacket(const Bytes& packet);
    void handleFrame(const std::uint8_t* escaped, std::size_t size, Clock::time_point received);
    // A relayed load event has been decoded the slow way: its id form becomes the fast path.
    void learnEventPrefix(const CTestPacket& event);

    CFrameCipher mCipher;
    CTestTokenIds mTokens;
    std::mt19937 mRandom;
    tState mState = tState::Hello;
    bool mSentFirst = false;
    Bytes mPlain;        // the frame being handled, unescaped
    Bytes mEventPrefix;  // a relayed load event up to its value's 16 bytes, once known
};

// A RESP3 client: HELLO 3 and SUBSCRIBE, then PUBLISH.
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

// A thread that drives a share of the clients through one epoll set.
class CLoadWorker
{
public:
    CLoadWorker(CLoadRun& run, std::vector<CLoadClient*> clients);
    ~CLoadWorker();
    CLoadWorker(const CLoadWorker&) = delete;
    CLoadWorker& operator=(const CLoadWorker&) = delete;

    // The thread's body: connect and log in, wait for the start, send, drain.
    void run();

private:
    // Waits up to timeoutMs for the sockets, reads and writes what they allow, and flushes
    // whatever the clients queued.
    void pump(int timeoutMs);
    void watchWrites(CLoadClient& c);
    void drop(CLoadClient& c);
    bool allLoggedIn();

    CLoadRun& mRun;
    std::vector<CLoadClient*> mClients;
    int mEpoll;
    Bytes mBuffer = Bytes(kReadSize * 2);
    std::vector<epoll_event> mEvents;
};

// The run: options, the shared counters, the clients and the workers.
class CLoadRun
{
public:
    explicit CLoadRun(const COptions& options) : mOptions(options), mEpoch(Clock::now()) {}

    int execute();

    const COptions& options() const { return mOptions; }
    // Valid once started() is true.
    Clock::time_point start() const { return mStart; }
    Clock::time_point end() const { return mEnd; }
    bool started() const { return mStarted.load(std::memory_order_acquire); }
    bool aborted() const { return mAborted.load(); }
    void abort() { mAborted = true; }
    void loggedIn() { ++mLoggedIn; }

    // Microseconds since the run began: the time stamp in every packet sent.
    std::uint64_t now() const { return sinceEpoch(Clock::now()); }
    std::uint64_t sinceEpoch(Clock::time_point t) const { return static_cast<std::uint64_t>(std::chrono::duration_cast<Us>(t - mEpoch).count()); }

    // Counted before the packet goes out, so that a receiver never seems ahead of the senders.
    void countEvent() { mEventsSent.fetch_add(1, std::memory_order_relaxed); }
    void countAvatar(CLoadClient& sender)
    {
        mAvatarsSent.fetch_add(1, std::memory_order_relaxed);
        sender.mAvatarsSent.fetch_add(1, std::memory_order_relaxed);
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
    // At rate 0 with --window: true while no connected client has --window relays outstanding.
    bool hasRoom() const
    {
        for (const auto& c : mClients)
            if (c->mConnected.load() && outstanding(*c) >= static_cast<std::int64_t>(mOptions.window))
                return false;
        return true;
    }

private:
    void report(double loginSeconds, double toolCpu) const;

    const COptions mOptions;
    const Clock::time_point mEpoch;
    Clock::time_point mStart;
    Clock::time_point mEnd;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mAborted{false};
    std::atomic<unsigned> mLoggedIn{0};
    std::atomic<std::uint64_t> mEventsSent{0};
    std::atomic<std::uint64_t> mAvatarsSent{0};
    std::atomic<unsigned> mSenders{0};
    std::vector<std::unique_ptr<CLoadClient>> mClients;
};

// --- CLoadClient ------------------------------------------------------------------------------

CLoadClient::CLoadClient(CLoadRun& run, unsigned index) : mRun(run), mIndex(index) {}

CLoadClient::~CLoadClient()
{
    if (mFd >= 0)
        ::close(mFd);
}

void CLoadClient::connect(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0)
        throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(status));
    std::string error = "no address";
    for (const addrinfo* a = found; a != nullptr && mFd < 0; a = a->ai_next)
    {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0 || ::connect(fd, a->ai_addr, a->ai_addrlen) != 0)
        {
            error = std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        mFd = fd;
    }
    ::freeaddrinfo(found);
    if (mFd < 0)
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " + error);
    const int on = 1;
    ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(mFd, F_SETFL, ::fcntl(mFd, F_GETFL) | O_NONBLOCK);
    queueHandshake();
}

void CLoadClient::startSending()
{
    mPhaseEnd = mRun.end();
    if (mRun.options().rate > 0)
    {
        mInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mRun.options().rate));
        // Spread the clients over one interval so that they do not all send in the same instant.
        mNext = mRun.start() + mInterval * mIndex / mRun.options().clients;
    }
    else
        mNext = mRun.start();
}

Clock::time_point CLoadClient::sendDue(Clock::time_point now)
{
    const COptions& o = mRun.options();
    if (now < mNext)
        return mNext;
    if (o.rate > 0)
    {
        queueLoad(now);
        mNext += mInterval;
        // A tool that cannot keep up sends late rather than in a burst; counted, so that the
        // report shows when the tool and not the server was the limit.
        if (now - mNext > mInterval)
        {
            ++mBehindSchedule;
            mNext = now + mInterval;
        }
        return mNext;
    }
    // Rate 0: as long as there is room, with a cap per pass so that reading goes on.
    constexpr int kMaxPerPass = 64;
    int sent = 0;
    while (sent < kMaxPerPass
           && (o.boundedInFlight() ? mOwnSent - mOwnReturned < o.inFlight : mRun.hasRoom()))
    {
        queueLoad(now);
        ++sent;
    }
    if (sent > 0)
    {
        mWaiting = false;
        if (sent == kMaxPerPass)
            return now;
        // Under --in-flight, room comes with this client's own data; under --window, it shows
        // only by polling the others' counters.
        return o.boundedInFlight() ? Clock::time_point::max() : now + Ms(1);
    }
    if (!mWaiting)
    {
        mWaiting = true;
        mWaitingSince = now;
    }
    else if (now - mWaitingSince > kRoomWaitLimit)
    {
        queueLoad(now);
        mWaiting = false;
        return now;
    }
    return o.boundedInFlight() ? mWaitingSince + kRoomWaitLimit : now + Ms(1);
}

void CLoadClient::queueLoad(Clock::time_point now)
{
    if (queueLoadPacket(sinceEpoch(now)))
        ++mOwnSent;
    ++mSent;
}

std::uint64_t CLoadClient::sinceEpoch(Clock::time_point t) const { return mRun.sinceEpoch(t); }

bool CLoadClient::receive(Bytes& buffer)
{
    for (int reads = 0; reads < kReadsPerWake; ++reads)
    {
        const std::size_t kept = mIncomplete.size();
        if (buffer.size() < kept + kReadSize)
            buffer.resize(kept + kReadSize);
        std::copy(mIncomplete.begin(), mIncomplete.end(), buffer.begin());
        const ssize_t n = ::recv(mFd, buffer.data() + kept, kReadSize, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0)
        {
            ended(true, std::strerror(errno));
            return false;
        }
        if (n == 0)
        {
            ended(true, "connection closed by the server");
            return false;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        try
        {
            const std::size_t used = parse(buffer.data(), filled, Clock::now());
            mIncomplete.assign(buffer.begin() + static_cast<std::ptrdiff_t>(used), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        }
        catch (const std::exception& e)
        {
            ended(false, e.what());
            return false;
        }
        mRelaysReceived.store(mRelays, std::memory_order_relaxed);
        if (mIncomplete.size() > kMaxIncomplete)
        {
            ended(false, "a frame or reply from the server is longer than " + std::to_string(kMaxIncomplete) + " bytes");
            return false;
        }
        // A read that did not fill the space has emptied the socket: no further call to learn that.
        if (static_cast<std::size_t>(n) < kReadSize)
            return true;
    }
    return true;
}

bool CLoadClient::flush()
{
    while (mOutputSent < mOutput.size())
    {
        const ssize_t n = ::send(mFd, mOutput.data() + mOutputSent, mOutput.size() - mOutputSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            mWantsWrite = true;
            return true;
        }
        if (n < 0)
        {
            ended(true, std::strerror(errno));
            return false;
        }
        mOutputSent += static_cast<std::size_t>(n);
    }
    mOutput.clear();
    mOutputSent = 0;
    mWantsWrite = false;
    return true;
}

void CLoadClient::leave()
{
    if (mConnected.load())
    {
        queueGoodbye();
        flush();
    }
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

void CLoadClient::ended(bool dropped, const std::string& error)
{
    mConnected = false;
    mDropped = dropped;
    mError = error;
}

// --- CZandrelClient ---------------------------------------------------------------------------

void CZandrelClient::queueHandshake() { queuePacket(CTestClient::helloPacket(3)); }

void CZandrelClient::queuePacket(const Bytes& packet)
{
    // Bit 9 of the trailer clear, as clients do.
    const auto trailer = static_cast<std::uint16_t>(mRandom() & 0xFDFF);
    if (!mSentFirst)
    {
        // The first frame keeps 'h' CR LF in plaintext; once per connection, so the test
        // client's own framing does it.
        mSentFirst = true;
        const Bytes frame = CTestFraming::clientFrame(packet, true, trailer);
        mOutput.insert(mOutput.end(), frame.begin(), frame.end());
        return;
    }
    Bytes content(packet);
    content.push_back(static_cast<std::uint8_t>(trailer & 0xFF));
    content.push_back(static_cast<std::uint8_t>(trailer >> 8));
    mCipher.encipher(content.data(), content.size());
    const Bytes escaped = CTestFraming::escape(content);
    mOutput.insert(mOutput.end(), escaped.begin(), escaped.end());
}

bool CZandrelClient::queueLoadPacket(std::uint64_t sentUs)
{
    if (mRun.options().packets == tPackets::Mixed && mSent % 2 == 0)
    {
        // Floats hold integers below 2^24 exactly: the time stamp travels in two parts.
        const CTestVec3 position{static_cast<float>(sentUs >> 20), static_cast<float>(sentUs & 0xFFFFF), 0.0f};
        mRun.countAvatar(*this);
        queuePacket(CTestPacketBuilder('p').vec3(position).vec3({0.0f, 0.0f, 0.0f}).bytes());
        return false;
    }
    Bytes wire(kPayloadSize);
    writePayload(wire.data(), sentUs, mIndex);
    mRun.countEvent();
    queuePacket(CTestPacketBuilder('e', &mTokens).token(kNode).token(kField).value(CTestValue::raw(kSFVec2d, std::move(wire))).bytes());
    return true;
}

void CZandrelClient::queueGoodbye() { queuePacket(CTestPacketBuilder('q').u8(0).bytes()); }

std::size_t CZandrelClient::parse(const std::uint8_t* data, std::size_t size, Clock::time_point received)
{
    // A count byte of the zero-run escape is never 0, so two zero bytes in a row end a frame.
    std::size_t begin = 0;
    std::size_t scan = 0;
    while (scan + 1 < size)
    {
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data + scan, 0, size - scan - 1));
        if (zero == nullptr)
            break;
        const auto at = static_cast<std::size_t>(zero - data);
        if (data[at + 1] != 0)
        {
            scan = at + 2;
            continue;
        }
        handleFrame(data + begin, at - begin, received);
        begin = scan = at + 2;
    }
    return begin;
}

void CZandrelClient::handleFrame(const std::uint8_t* escaped, std::size_t size, Clock::time_point received)
{
    mPlain.clear();
    for (std::size_t i = 0; i < size; ++i)
    {
        if (escaped[i] != 0)
        {
            mPlain.push_back(escaped[i]);
            continue;
        }
        if (i + 1 == size || escaped[i + 1] == 0 || escaped[i + 1] > 31)
            throw std::runtime_error("broken zero-run escape in a frame from the server");
        mPlain.insert(mPlain.end(), escaped[++i], std::uint8_t{0});
    }
    if (mPlain.size() < 2)
        throw std::runtime_error("frame from the server shorter than its trailer");
    mCipher.decipher(mPlain.data(), mPlain.size());
    const std::uint8_t* packet = mPlain.data();
    const std::size_t length = mPlain.size() - 2;

    // Fast paths. An avatar position: the header, the sender's id, then the position.
    if (length >= 17 && (packet[0] & 0x7F) == 'P')
    {
        float x, y;
        std::memcpy(&x, packet + 5, sizeof x);
        std::memcpy(&y, packet + 9, sizeof y);
        return delivered((static_cast<std::uint64_t>(x) << 20) | static_cast<std::uint64_t>(y), false, received);
    }
    // A load event whose node and field arrive as ids the test client's decoder has already
    // resolved to the load event's names.
    if (!mEventPrefix.empty() && length == mEventPrefix.size() + kPayloadSize
        && std::memcmp(packet, mEventPrefix.data(), mEventPrefix.size()) == 0)
    {
        std::uint64_t sentUs = 0;
        unsigned sender = 0;
        readPayload(packet + mEventPrefix.size(), sentUs, sender);
        return delivered(sentUs, sender == mIndex, received);
    }

    const CTestPacket p = CTestPacket::decode(Bytes(packet, packet + length), mTokens);
    if (p.type == 'h' && mState == tState::Hello)
    {
        const std::string user = "load" + std::to_string(mIndex + 1);
        queuePacket(CTestPacketBuilder('l', &mTokens).str(user).str(user).str("").vec3({}).vec3({}).bytes());
        mState = tState::Login;
    }
    else if (p.type == 'A' && mState == tState::Login)
    {
        if (p.body().u8() != 0)
            throw std::runtime_error("the server refused the login of load" + std::to_string(mIndex + 1)
                                     + " (the load tool needs the debug authenticator: password = user name)");
        mState = tState::LoggedIn;
        mLoggedIn = true;
    }
    else if (p.type == 'e' && p.node == kNode && p.field == kRelayedField && p.value.type == kSFVec2d
             && p.value.wire.size() == kPayloadSize)
    {
        std::uint64_t sentUs = 0;
        unsigned sender = 0;
        readPayload(p.value.wire.data(), sentUs, sender);
        delivered(sentUs, sender == mIndex, received);
        learnEventPrefix(p);
    }
    // Anything else (joins, leaves, tokens, other users' traffic) only teaches token ids.
}

void CZandrelClient::learnEventPrefix(const CTestPacket& event)
{
    const auto& ids = event.sessionWide ? mTokens.sessionWide : mTokens.own;
    const auto idOf = [&ids](const std::string& name) {
        for (const auto& [id, known] : ids)
            if (known == name)
                return id;
        return std::uint32_t{0};
    };
    const std::uint32_t node = idOf(kNode);
    const std::uint32_t field = idOf(kRelayedField);
    if (node == 0 || field == 0)
        return;
    mEventPrefix = CTestPacketBuilder(static_cast<char>(event.bytes[0])).varU32(node).varU32(field).u8(kSFVec2d).bytes();
}

// --- CRedisClient -----------------------------------------------------------------------------

// Reads RESP3 values from received bytes. Every read returns false when the bytes end before
// the value does (the caller then waits for more); a type it does not know throws.
class CRespReader
{
public:
    CRespReader(const std::uint8_t* data, std::size_t size, std::size_t pos) : mData(data), mSize(size), mPos(pos) {}

    std::size_t pos() const { return mPos; }
    char type() const { return mPos < mSize ? static_cast<char>(mData[mPos]) : '\0'; }

    // The text after the type byte, up to CR LF.
    bool line(std::string_view& text)
    {
        if (mPos >= mSize)
            return false;
        const auto* cr = static_cast<const std::uint8_t*>(std::memchr(mData + mPos, '\r', mSize - mPos));
        if (cr == nullptr || cr + 1 >= mData + mSize)
            return false;
        text = std::string_view(reinterpret_cast<const char*>(mData + mPos + 1), static_cast<std::size_t>(cr - mData) - mPos - 1);
        mPos = static_cast<std::size_t>(cr - mData) + 2;
        return true;
    }

    bool count(long long& n)
    {
        std::string_view text;
        if (!line(text))
            return false;
        n = std::strtoll(std::string(text).c_str(), nullptr, 10);
        return true;
    }

    // A blob string; a null one reads as empty.
    bool blob(std::string_view& text)
    {
        if (type() != '$')
            return skip() && (text = std::string_view(), true);
        long long n = 0;
        if (!count(n))
            return false;
        if (n < 0)
            return (text = std::string_view(), true);
        if (mSize - mPos < static_cast<std::size_t>(n) + 2)
            return false;
        text = std::string_view(reinterpret_cast<const char*>(mData + mPos), static_cast<std::size_t>(n));
        mPos += static_cast<std::size_t>(n) + 2;
        return true;
    }

    bool skip()
    {
        std::string_view text;
        long long n = 0;
        switch (type())
        {
        case '\0':
            return false;
        case '+':
        case '-':
        case ':':
        case '_':
        case '#':
        case ',':
        case '(':
            return line(text);
        case '$':
        case '!':
        case '=':
            if (!count(n))
                return false;
            if (n < 0)
                return true;
            if (mSize - mPos < static_cast<std::size_t>(n) + 2)
                return false;
            mPos += static_cast<std::size_t>(n) + 2;
            return true;
        case '*':
        case '~':
        case '>':
            return count(n) && skipValues(n);
        case '%':
        case '|':
            return count(n) && skipValues(2 * n);
        default:
            throw std::runtime_error("malformed reply from Redis (type byte " + std::to_string(mData[mPos]) + ")");
        }
    }

    bool skipValues(long long n)
    {
        for (long long i = 0; i < n; ++i)
            if (!skip())
                return false;
        return true;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPos;
};

CRedisClient::CRedisClient(CLoadRun& run, unsigned index) : CLoadClient(run, index)
{
    const std::string channel = kChannel;
    const std::string length = std::to_string(channel.size());
    mMessagePrefix = ">3\r\n$7\r\nmessage\r\n$" + length + "\r\n" + channel + "\r\n$" + std::to_string(kPayloadSize) + "\r\n";
    mPublishPrefix = "*3\r\n$7\r\nPUBLISH\r\n$" + length + "\r\n" + channel + "\r\n$" + std::to_string(kPayloadSize) + "\r\n";
}

void CRedisClient::queueCommand(std::initializer_list<std::string_view> words)
{
    std::string command = "*" + std::to_string(words.size()) + "\r\n";
    for (std::string_view w : words)
        command.append("$").append(std::to_string(w.size())).append("\r\n").append(w).append("\r\n");
    mOutput.insert(mOutput.end(), command.begin(), command.end());
}

void CRedisClient::queueHandshake()
{
    // RESP3 lets a subscribed connection publish too.
    queueCommand({"HELLO", "3"});
    queueCommand({"SUBSCRIBE", kChannel});
}

bool CRedisClient::queueLoadPacket(std::uint64_t sentUs)
{
    mRun.countEvent();
    mOutput.insert(mOutput.end(), mPublishPrefix.begin(), mPublishPrefix.end());
    const std::size_t at = mOutput.size();
    mOutput.resize(at + kPayloadSize);
    writePayload(mOutput.data() + at, sentUs, mIndex);
    mOutput.insert(mOutput.end(), {'\r', '\n'});
    return true;
}

void CRedisClient::queueGoodbye() { queueCommand({"QUIT"}); }

std::size_t CRedisClient::parse(const std::uint8_t* data, std::size_t size, Clock::time_point received)
{
    std::size_t pos = 0;
    while (pos < size)
    {
        // Fast path: a message on the channel with a payload of the load's size.
        const std::size_t messageSize = mMessagePrefix.size() + kPayloadSize + 2;
        if (size - pos >= messageSize && std::memcmp(data + pos, mMessagePrefix.data(), mMessagePrefix.size()) == 0
            && data[pos + messageSize - 2] == '\r' && data[pos + messageSize - 1] == '\n')
        {
            std::uint64_t sentUs = 0;
            unsigned sender = 0;
            readPayload(data + pos + mMessagePrefix.size(), sentUs, sender);
            delivered(sentUs, sender == mIndex, received);
            pos += messageSize;
            continue;
        }
        CRespReader r(data, size, pos);
        if (r.type() == '-')
        {
            std::string_view text;
            if (!r.line(text))
                break;
            throw std::runtime_error("Redis answered: " + std::string(text));
        }
        if (r.type() == '>')
        {
            long long n = 0;
            std::string_view kind, channel, payload;
            if (!r.count(n) || n < 1 || !r.blob(kind))
                break;
            if (kind == "message" && n == 3)
            {
                if (!r.blob(channel) || !r.blob(payload))
                    break;
                if (channel == kChannel && payload.size() == kPayloadSize)
                {
                    std::uint64_t sentUs = 0;
                    unsigned sender = 0;
                    readPayload(reinterpret_cast<const std::uint8_t*>(payload.data()), sentUs, sender);
                    delivered(sentUs, sender == mIndex, received);
                }
            }
            else if (!r.skipValues(n - 1))
                break;
            if (kind == "subscribe")
                mLoggedIn = true;
        }
        else if (!r.skip())  // the HELLO map, PUBLISH's count of receivers
            break;
        pos = r.pos();
    }
    return pos;
}

// --- CLoadWorker ------------------------------------------------------------------------------

CLoadWorker::CLoadWorker(CLoadRun& run, std::vector<CLoadClient*> clients)
    : mRun(run), mClients(std::move(clients)), mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mEvents(mClients.size())
{
    if (mEpoll < 0)
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

CLoadWorker::~CLoadWorker() { ::close(mEpoll); }

void CLoadWorker::run()
{
    const COptions& o = mRun.options();
    for (CLoadClient* c : mClients)
    {
        try
        {
            c->connect(o.host, o.port);
        }
        catch (const std::exception& e)
        {
            c->ended(false, e.what());
            mRun.abort();
            return;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = c;
        ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, c->fd(), &e);
        c->flush();
    }

    // Log in, then keep reading (the joins of later clients) until the common start.
    std::size_t counted = 0;
    while (!mRun.started())
    {
        if (mRun.aborted())
            return;
        pump(5);
        for (CLoadClient* c : mClients)
            if (!c->mConnected.load())
            {
                mRun.abort();
                return;
            }
        for (; counted < mClients.size() && mClients[counted]->loggedIn(); ++counted)
            mRun.loggedIn();
    }

    for (CLoadClient* c : mClients)
        c->startSending();
    for (Clock::time_point now = Clock::now(); now < mRun.end(); now = Clock::now())
    {
        Clock::time_point wake = mRun.end();
        if (!o.idle)
            for (CLoadClient* c : mClients)
                if (c->mConnected.load())
                    wake = std::min(wake, c->sendDue(now));
        // epoll waits whole milliseconds; round up so that it really waits.
        const auto left = std::chrono::duration_cast<Ms>(wake - Clock::now() + Ms(1) - Clock::duration(1));
        pump(static_cast<int>(std::max<Ms::rep>(0, std::min<Ms::rep>(left.count(), 100))));
    }
    mRun.senderFinished();

    const Clock::time_point deadline = mRun.end() + kDrainTime;
    while (Clock::now() < deadline)
    {
        if (mRun.sendersFinished()
            && std::none_of(mClients.begin(), mClients.end(), [this](const CLoadClient* c) { return c->mConnected.load() && mRun.outstanding(*c) > 0; }))
            return;
        pump(10);
    }
}

void CLoadWorker::pump(int timeoutMs)
{
    // Output queued since the last pass goes out first: in one send per connection.
    for (CLoadClient* c : mClients)
        if (c->mConnected.load() && c->hasOutput() && !c->mWatchesWrite)
        {
            if (!c->flush())
                drop(*c);
            else
                watchWrites(*c);
        }
    const int n = ::epoll_wait(mEpoll, mEvents.data(), static_cast<int>(mEvents.size()), timeoutMs);
    for (int i = 0; i < n; ++i)
    {
        auto& c = *static_cast<CLoadClient*>(mEvents[static_cast<std::size_t>(i)].data.ptr);
        const std::uint32_t events = mEvents[static_cast<std::size_t>(i)].events;
        if (!c.mConnected.load())
            continue;
        if ((events & EPOLLOUT) && !c.flush())
        {
            drop(c);
            continue;
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.receive(mBuffer))
        {
            drop(c);
            continue;
        }
        watchWrites(c);
    }
}

void CLoadWorker::watchWrites(CLoadClient& c)
{
    if (c.mWantsWrite == c.mWatchesWrite)
        return;
    epoll_event e{};
    e.events = EPOLLIN | (c.mWantsWrite ? EPOLLOUT : 0u);
    e.data.ptr = &c;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, c.fd(), &e);
    c.mWatchesWrite = c.mWantsWrite;
}

void CLoadWorker::drop(CLoadClient& c) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, c.fd(), nullptr); }

// --- CLoadRun ---------------------------------------------------------------------------------

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int CLoadRun::execute()
{
    for (unsigned i = 0; i < mOptions.clients; ++i)
    {
        if (mOptions.protocol == tProtocol::Redis)
            mClients.push_back(std::make_unique<CRedisClient>(*this, i));
        else
            mClients.push_back(std::make_unique<CZandrelClient>(*this, i));
    }
    std::vector<std::unique_ptr<CLoadWorker>> workers;
    for (unsigned w = 0; w < mOptions.threads; ++w)
    {
        std::vector<CLoadClient*> share;
        for (unsigned i = w; i < mOptions.clients; i += mOptions.threads)
            share.push_back(mClients[i].get());
        workers.push_back(std::make_unique<CLoadWorker>(*this, std::move(share)));
    }
    mSenders = mOptions.threads;

    const Clock::time_point loginStart = Clock::now();
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&worker = *w] { worker.run(); });
    while (mLoggedIn.load() < mOptions.clients && !aborted() && Clock::now() - loginStart < kLoginTimeout)
        std::this_thread::sleep_for(Ms(2));
    if (mLoggedIn.load() < mOptions.clients)
    {
        abort();
        for (std::thread& t : threads)
            t.join();
        for (std::size_t i = 0; i < mClients.size(); ++i)
            if (!mClients[i]->mError.empty())
            {
                std::fprintf(stderr, "zandrel-load: client %zu: %s\n", i + 1, mClients[i]->mError.c_str());
                return 1;
            }
        std::fprintf(stderr, "zandrel-load: only %u of %u clients logged in within %lld s\n", mLoggedIn.load(), mOptions.clients,
                     static_cast<long long>(kLoginTimeout.count() / 1000));
        return 1;
    }
    const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
    std::printf("logged in             %u clients\n", mOptions.clients);
    std::fflush(stdout);

    // A common start, a little ahead, so that every thread has read the last joins when
    // sending begins.
    const double cpuBefore = cpuSeconds();
    mStart = Clock::now() + Ms(100);
    mEnd = mStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mOptions.seconds));
    mStarted.store(true, std::memory_order_release);
    for (std::thread& t : threads)
        t.join();

    report(loginSeconds, cpuSeconds() - cpuBefore);
    for (auto& c : mClients)
        c->leave();
    return 0;
}

void CLoadRun::report(double loginSeconds, double toolCpu) const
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
    const double wall = std::chrono::duration<double>(Clock::now() - mStart).count();
    const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000.0; };

    std::printf("server                %s:%u (%s)\n", mOptions.host.c_str(), static_cast<unsigned>(mOptions.port),
                mOptions.protocol == tProtocol::Redis ? "redis" : "zandrel");
    std::printf("clients               %u (logged in within %.2f s), on %u threads\n", mOptions.clients, loginSeconds, mOptions.threads);
    if (mOptions.idle)
        std::printf("rate                  idle, for %g s\n", seconds);
    else if (mOptions.rate > 0)
        std::printf("rate                  %g packets per client per second, for %g s\n", mOptions.rate, seconds);
    else if (mOptions.boundedInFlight())
        std::printf("rate                  unbounded (%u in flight per client), for %g s\n", mOptions.inFlight, seconds);
    else
        std::printf("rate                  unbounded (window %u relays per client), for %g s\n", mOptions.window, seconds);
    std::printf("packets sent          %llu (%.0f/s)\n", static_cast<unsigned long long>(sent), static_cast<double>(sent) / seconds);
    std::printf("relays received       %llu (%llu while sending: %.0f/s)\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(receivedWhileSending), static_cast<double>(receivedWhileSending) / seconds);
    std::printf("relays missing        %llu (at clients still connected, after draining for at most %lld s)\n",
                static_cast<unsigned long long>(missing), static_cast<long long>(kDrainTime.count() / 1000));
    std::printf("delay to others       p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%llu samples)\n",
                ms(latency.percentile(0.50)), ms(latency.percentile(0.90)), ms(latency.percentile(0.99)), ms(latency.max()),
                static_cast<unsigned long long>(latency.count()));
    std::printf("clients dropped       %u\n", dropped);
    if (failed > 0)
        std::printf("clients failed        %u (malformed data from the server)\n", failed);
    if (behind > 0)
        std::printf("behind schedule       %llu times a client's sends fell an interval behind (busy tool threads, or\n"
                    "                      a socket the server did not empty, set the pace, not --rate)\n",
                    static_cast<unsigned long long>(behind));
    // Near 100 % of the threads means the tool, not the server, set the pace.
    std::printf("load tool CPU         %.2f s in %.2f s (%.0f %% of its %u threads)\n", toolCpu, wall,
                wall > 0 ? 100.0 * toolCpu / (wall * mOptions.threads) : 0.0, mOptions.threads);
}

// The tool's own cipher must agree with the test client's framing, or every frame would be
// misread; checked once before a run.
bool cipherAgrees()
{
    Bytes plain(37);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes mine = plain;
    const CFrameCipher cipher;
    cipher.encipher(mine.data(), mine.size());
    if (mine != CTestFraming::encipher(plain))
        return false;
    cipher.decipher(mine.data(), mine.size());
    return mine == plain;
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
    if (!cipherAgrees())
    {
        std::fprintf(stderr, "zandrel-load: the tool's frame cipher does not match the test client's\n");
        return 1;
    }
    CLoadRun run(options);
    try
    {
        return run.execute();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zandrel-load: %s\n", e.what());
        return 1;
    }
}
