#pragma once

#include "transport/CDeadlineQueue.h"
#include "transport/CNetworkReactor.h"
#include "transport/CTokenBucket.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

// What the network thread allows a connection, against clients that would hold the server's
// resources without using them or flood it:
// - a first packet (a native Hello, an HTTP client's first uploaded packet) within the hello
//   time-out of the accept, and a login within the login time-out; a connection that misses
//   either is closed. Any handshake in front of the first packet counts inside the hello time.
// - at most so many connections from one address at once; the acceptor closes the others.
// - at most so many packets a second per connection, with a burst (CTokenBucket): a client over
//   it is not read until it has tokens again.
// 0 switches a limit off; the defaults (Settings) are far above what a well-behaved client does.
//
// The time-outs cost one queue entry per connection (CDeadlineQueue), the rate one entry per
// connection that waits for tokens, and all of them together one delayed call of the reactor,
// for the earliest.
//
// Network thread only, except construction and destruction (main thread, while the reactor does
// not run). Outlives every connection that joined it.
class CConnectionLimits
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings
    {
        std::chrono::seconds mHelloTimeout{10};
        std::chrono::seconds mLoginTimeout{300};
        unsigned mConnectionsPerAddress = 0;
        unsigned mPacketsPerSecond = 0;
        unsigned mPacketBurst = 0;
    };

    // What a connection is told by its limits, on the network thread, each in a reactor call of
    // its own (the connection may end itself in it).
    class IClient
    {
    public:
        // Its hello (login) time-out has passed: the limits no longer know of that deadline.
        virtual void onHelloTimeout() = 0;
        virtual void onLoginTimeout() = 0;
        // The token it waited for is there.
        virtual void onTokensBack() = 0;

    protected:
        ~IClient() = default;
    };

    // One connection counted for its address while this lives (with a limit per address; nothing
    // without one). A TLS connection holds one during its handshake, which its member takes over.
    class CAddressCount
    {
    public:
        CAddressCount() = default;
        ~CAddressCount() { release(); }
        CAddressCount(const CAddressCount&) = delete;
        CAddressCount& operator=(const CAddressCount&) = delete;

        // Counts the connection for the address. Once.
        void count(CConnectionLimits& limits, const std::string& address);
        void release() noexcept;

    private:
        CConnectionLimits* mLimits = nullptr;
        std::string mAddress;
    };

    // One connection's share: its address's count, its deadlines, its bucket. A member of the
    // connection; leaves the limits when destroyed. Not joined, it limits nothing.
    class CMember
    {
    public:
        CMember() = default;
        ~CMember();
        CMember(const CMember&) = delete;
        CMember& operator=(const CMember&) = delete;

        // Counts the connection for its address and starts its time-outs, counted from the
        // accept (a default time point: now). Once.
        void join(CConnectionLimits& limits, IClient& client, const std::string& address,
                  Clock::time_point acceptedAt = {});
        // The first packet has arrived: the hello time-out no longer applies.
        void firstPacket();
        // Whether the next packet may be handed on now. False when the client must wait:
        // onTokensBack follows when the next token is there; beginsEpisode tells whether to
        // report it.
        bool mayHandlePacket();
        // A packet was handed on: it takes its token.
        void packetHandled() { mBucket.spend(); }
        bool beginsEpisode() { return mBucket.beginsEpisode(); }
        const Settings& settings() const;

    private:
        friend class CConnectionLimits;

        CConnectionLimits* mLimits = nullptr;
        IClient* mClient = nullptr;
        CAddressCount mCounted;
        std::uint64_t mHelloTicket = 0;
        std::uint64_t mLoginTicket = 0;
        CTokenBucket mBucket{0, 0, Clock::time_point()};
        std::multimap<Clock::time_point, CMember*>::iterator mWaiting;
        bool mIsWaiting = false;
    };

    CConnectionLimits(CNetworkReactor& reactor, const Settings& settings);
    ~CConnectionLimits();
    CConnectionLimits(const CConnectionLimits&) = delete;
    CConnectionLimits& operator=(const CConnectionLimits&) = delete;

    const Settings& settings() const { return mSettings; }

    // The acceptor's question before it makes a connection from this address (the host, without
    // the port): false when the address has its number of connections already. The first
    // refusal of an episode (it ends when the address is below its limit again) logs a warning.
    bool admits(const std::string& address);

    // The peer's address as the limit per address counts it: the host, without the port. Empty
    // when the peer is gone already.
    static std::string addressOf(const Poco::Net::StreamSocket& socket);

    // How many connections the address has now (for tests).
    unsigned connectionsFrom(const std::string& address) const;

private:
    struct CAddress
    {
        unsigned mCount = 0;
        bool mRefusing = false;  // the episode's warning is out
    };

    void leave(CMember& member);
    void waitForToken(CMember& member, Clock::time_point when);
    void stopWaiting(CMember& member);
    // Asks the reactor for one call at the earliest deadline of all.
    void schedule();
    void onTimer();

    CNetworkReactor& mReactor;
    Settings mSettings;
    std::unordered_map<std::string, CAddress> mAddresses;
    CDeadlineQueue<CMember> mHello;
    CDeadlineQueue<CMember> mLogin;
    std::multimap<Clock::time_point, CMember*> mTokenWaits;
    bool mScheduled = false;
    Clock::time_point mScheduledAt;
};
