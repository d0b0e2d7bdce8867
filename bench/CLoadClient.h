#pragma once

#include "bench/CLatencyHistogram.h"
#include "bench/LoadWire.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CLoadRun;
typedef struct ssl_st SSL;

// One connection of the load and its counters; the protocol drivers derive from it and supply
// the handshake, the load packet, the goodbye and the parsing of what the server sends.
//
// Everything belongs to the worker thread that drives the client, except the atomics, which
// other threads read (the rate-0 window, the count of clients ready); the main thread reads the
// rest once the worker has been joined, and calls leave(). A driver's parse() throws
// std::runtime_error for data that breaks its protocol; receive() turns that into ended().
class CLoadClient
{
public:
    using Clock = loadwire::Clock;
    using Bytes = loadwire::Bytes;

    CLoadClient(CLoadRun& run, unsigned index);
    virtual ~CLoadClient();
    CLoadClient(const CLoadClient&) = delete;
    CLoadClient& operator=(const CLoadClient&) = delete;

    // Starts a non-blocking connect and queues the handshake, which goes out once the socket is
    // writable. Throws std::runtime_error when the connect fails at once.
    void connect(const sockaddr* address, socklen_t length);
    // The socket became writable while connecting: false (and the client has ended) when the
    // connect failed.
    bool finishConnect();
    bool connecting() const { return mConnecting; }
    int fd() const { return mFd; }
    unsigned index() const { return mIndex; }

    // Greeted by the server, or logged in (subscribed), whichever the run waits for; and when.
    bool ready() const;
    Clock::time_point readyAt() const;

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
    bool mWantsWrite = false;    // output waits for the socket; the worker watches for room
    bool mWatchesWrite = false;  // the worker's epoll set watches for room

    // Read after the worker thread has been joined.
    std::uint64_t mSent = 0;
    std::uint64_t mReceivedWhileSending = 0;
    std::uint64_t mBehindSchedule = 0;
    bool mDropped = false;
    std::string mError;
    CLatencyHistogram mLatency;
    // The same by thirds of the sending time (by when a packet was sent), to show whether delays
    // stay flat or grow: kept by the first kTimedClients clients only, which is plenty of samples.
    static constexpr unsigned kTimedClients = 50;
    std::unique_ptr<std::array<CLatencyHistogram, 3>> mThirds;

protected:
    // Queues the opening packets of the protocol (only what greets, with a greeting-only run).
    virtual void queueHandshake() = 0;
    // Queues one packet of the load with the time stamp sentUs; true when it comes back to this
    // client (an event or publication), false for an avatar position.
    virtual bool queueLoadPacket(std::uint64_t sentUs) = 0;
    virtual void queueGoodbye() = 0;
    // Handles the complete frames or replies at the start of data; returns the bytes used.
    virtual std::size_t parse(const std::uint8_t* data, std::size_t size, Clock::time_point received) = 0;

    // A load packet arrived: sent at sentUs by this client (fromSelf) or another.
    void delivered(std::uint64_t sentUs, bool fromSelf, Clock::time_point received);
    // A payload of the load arrived (see loadwire::readPayload).
    void deliveredPayload(const std::uint8_t* payload, Clock::time_point received);
    // The text protocols' fast path: the message prefix fixes kind, channel and payload length,
    // and the CR LF behind the payload closes it, so bytes at pos that match can only be a
    // message of the load. Takes it (moving pos past it) and returns true; false otherwise.
    bool takeTextMessage(const std::uint8_t* data, std::size_t size, std::size_t& pos, const std::string& prefix,
                         Clock::time_point received);
    // The server's greeting, and the end of the login (or subscription), as they arrive.
    void greeted(Clock::time_point at);
    void loggedIn(Clock::time_point at);
    bool isLoggedIn() const { return mLoggedIn; }

    CLoadRun& mRun;
    const unsigned mIndex;
    Bytes mOutput;

private:
    void queueLoad(Clock::time_point now);
    // recv and send, or TLS reads and writes with --tls: the byte count, 0 when the server
    // closed, -1 with errno (EAGAIN when nothing moves now).
    ssize_t readSome(std::uint8_t* into, std::size_t n);
    ssize_t writeSome(const std::uint8_t* data, std::size_t n);

    int mFd = -1;
    SSL* mSsl = nullptr;  // with --tls; its handshake runs inside the first reads and writes
    bool mTlsWaitsToRead = false;  // the last TLS write needs the server's answer first
    bool mConnecting = false;
    bool mGreeted = false;
    bool mLoggedIn = false;
    Clock::time_point mGreetedAt;
    Clock::time_point mLoggedInAt;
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
