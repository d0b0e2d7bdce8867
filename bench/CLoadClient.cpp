#include "bench/CLoadClient.h"

#include "bench/CLoadRun.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace
{
using loadwire::Ms;

// One read from a socket; a worker's clients share one buffer of this size.
constexpr std::size_t kReadSize = 256 * 1024;
// Reads from one connection per wake-up, so that one busy connection does not starve the rest.
constexpr int kReadsPerWake = 4;
// A frame or reply that is still incomplete at this size is taken as malformed.
constexpr std::size_t kMaxIncomplete = 16 * 1024 * 1024;
// At rate 0, a sender that finds no room for this long sends anyway: a relay that never comes
// (its sender dropped before the server handled it) must not stop the run.
constexpr Ms kRoomWaitLimit{1000};
// At rate 0, the most packets a client queues per pass, so that reading goes on.
constexpr int kMaxPerPass = 64;

// One client context for every TLS connection of the tool: no certificate check (the tool
// measures the server, on loopback), TLS 1.2 or later.
SSL_CTX* clientContext()
{
    static SSL_CTX* const context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c)
            throw std::runtime_error("cannot set up TLS");
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return context;
}
}  // namespace

CLoadClient::CLoadClient(CLoadRun& run, unsigned index) : mRun(run), mIndex(index)
{
    if (index < kTimedClients)
        mThirds = std::make_unique<std::array<CLatencyHistogram, 3>>();
}

CLoadClient::~CLoadClient()
{
    if (mSsl)
        SSL_free(mSsl);
    if (mFd >= 0)
        ::close(mFd);
}

void CLoadClient::connect(const sockaddr* address, socklen_t length)
{
    mFd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (mFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(mFd, address, length) != 0 && errno != EINPROGRESS)
        throw std::runtime_error("cannot connect to " + mRun.options().host + ":" + std::to_string(mRun.options().port)
                                 + ": " + std::strerror(errno));
    if (mRun.options().tls)
    {
        mSsl = SSL_new(clientContext());
        if (!mSsl || SSL_set_fd(mSsl, mFd) != 1)
            throw std::runtime_error("cannot set up TLS for a connection");
        SSL_set_connect_state(mSsl);
    }
    mConnecting = true;
    mWantsWrite = true;
    queueHandshake();
}

ssize_t CLoadClient::readSome(std::uint8_t* into, std::size_t n)
{
    if (!mSsl)
        return ::recv(mFd, into, n, 0);
    std::size_t got = 0;
    if (SSL_read_ex(mSsl, into, n, &got) == 1)
        return static_cast<ssize_t>(got);
    const int error = SSL_get_error(mSsl, 0);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN
          : error == SSL_ERROR_SYSCALL && errno != 0                      ? errno
                                                                          : EPROTO;
    return -1;
}

ssize_t CLoadClient::writeSome(const std::uint8_t* data, std::size_t n)
{
    if (!mSsl)
        return ::send(mFd, data, n, MSG_NOSIGNAL);
    mTlsWaitsToRead = false;
    std::size_t sent = 0;
    if (SSL_write_ex(mSsl, data, n, &sent) == 1)
        return static_cast<ssize_t>(sent);
    const int error = SSL_get_error(mSsl, 0);
    ERR_clear_error();
    // During the handshake a write waits for the server's answer: the next pass tries again
    // after the read, instead of spinning on a socket that is writable all along.
    mTlsWaitsToRead = error == SSL_ERROR_WANT_READ;
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN
          : error == SSL_ERROR_SYSCALL && errno != 0                      ? errno
                                                                          : EPROTO;
    return -1;
}

bool CLoadClient::finishConnect()
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0)
    {
        ended(false, "cannot connect to " + mRun.options().host + ":" + std::to_string(mRun.options().port) + ": "
                         + std::strerror(error));
        return false;
    }
    mConnecting = false;
    return true;
}

bool CLoadClient::ready() const { return mRun.options().greetingOnly() ? mGreeted : mLoggedIn; }

CLoadClient::Clock::time_point CLoadClient::readyAt() const
{
    return mRun.options().greetingOnly() ? mGreetedAt : mLoggedInAt;
}

void CLoadClient::greeted(Clock::time_point at)
{
    if (mGreeted)
        return;
    mGreeted = true;
    mGreetedAt = at;
}

void CLoadClient::loggedIn(Clock::time_point at)
{
    greeted(at);
    if (mLoggedIn)
        return;
    mLoggedIn = true;
    mLoggedInAt = at;
}

void CLoadClient::startSending()
{
    const CLoadOptions& o = mRun.options();
    mPhaseEnd = mRun.end();
    if (o.rate > 0)
    {
        mInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
        // Spread the clients over one interval so that they do not all send in the same instant.
        mNext = mRun.start() + mInterval * mIndex / o.clients;
    }
    else
        mNext = mRun.start();
}

CLoadClient::Clock::time_point CLoadClient::sendDue(Clock::time_point now)
{
    const CLoadOptions& o = mRun.options();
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
    int sent = 0;
    while (sent < kMaxPerPass && (o.boundedInFlight() ? mOwnSent - mOwnReturned < o.inFlight : mRun.hasRoom()))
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
    if (queueLoadPacket(mRun.sinceEpoch(now)))
        ++mOwnSent;
    ++mSent;
}

void CLoadClient::delivered(std::uint64_t sentUs, bool fromSelf, Clock::time_point received)
{
    ++mRelays;
    if (received < mPhaseEnd)
        ++mReceivedWhileSending;
    if (fromSelf)
    {
        ++mOwnReturned;
        return;
    }
    const std::uint64_t at = mRun.sinceEpoch(received);
    const std::uint64_t delay = at > sentUs ? at - sentUs : 0;
    mLatency.record(delay);
    if (mThirds)
    {
        const std::uint64_t start = mRun.sinceEpoch(mRun.start());
        const std::uint64_t length = mRun.sinceEpoch(mRun.end()) - start;
        const std::uint64_t into = sentUs > start ? sentUs - start : 0;
        (*mThirds)[std::min<std::uint64_t>(2, length > 0 ? into * 3 / length : 0)].record(delay);
    }
}

bool CLoadClient::takeTextMessage(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                                  const std::string& prefix, Clock::time_point received)
{
    const std::size_t messageSize = prefix.size() + loadwire::kPayloadSize + 2;
    if (size - pos < messageSize || std::memcmp(data + pos, prefix.data(), prefix.size()) != 0
        || data[pos + messageSize - 2] != '\r' || data[pos + messageSize - 1] != '\n')
        return false;
    deliveredPayload(data + pos + prefix.size(), received);
    pos += messageSize;
    return true;
}

void CLoadClient::deliveredPayload(const std::uint8_t* payload, Clock::time_point received)
{
    std::uint64_t sentUs = 0;
    unsigned sender = 0;
    loadwire::readPayload(payload, sentUs, sender);
    delivered(sentUs, sender == mIndex, received);
}

bool CLoadClient::receive(Bytes& buffer)
{
    for (int reads = 0; reads < kReadsPerWake; ++reads)
    {
        const std::size_t kept = mIncomplete.size();
        if (buffer.size() < kept + kReadSize)
            buffer.resize(kept + kReadSize);
        std::copy(mIncomplete.begin(), mIncomplete.end(), buffer.begin());
        const ssize_t n = readSome(buffer.data() + kept, kReadSize);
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
        // (A TLS read gives one record at most.)
        if (!mSsl && static_cast<std::size_t>(n) < kReadSize)
            return true;
    }
    return true;
}

bool CLoadClient::flush()
{
    if (mConnecting)
        return true;  // the handshake waits for the connect
    while (mOutputSent < mOutput.size())
    {
        const ssize_t n = writeSome(mOutput.data() + mOutputSent, mOutput.size() - mOutputSent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            mWantsWrite = !mTlsWaitsToRead;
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
    // A client that never logged in has nothing to say goodbye to.
    if (mConnected.load() && mLoggedIn)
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
