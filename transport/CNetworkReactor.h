#pragma once

#include "core/CFailureRun.h"
#include "transport/CHeapTrimmer.h"
#include "transport/CRelayLog.h"
#include "transport/COverloadWatch.h"

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Runnable.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include <sys/epoll.h>

class CLogger;
class IServerApplication;

// The network thread's event loop over epoll (level-triggered): watched sockets with plain
// callbacks, one pass per wait, and a pass end at which connections flush what the pass produced.
//
// A pass (runOnce): look whether sockets are ready; when none is, wait until sockets are ready, stop() or wakeUp() is called, or the time-out
// runs out; call each ready socket's callbacks in the order readable, writable, error; call the
// delayed callbacks that are due (callAfterTimeout); then the callback set to run first at every
// pass end (setFirstAtPassEnd), and every pass-end handler queued during the pass (callAtPassEnd),
// including those queued by pass-end handlers themselves, until none is left. A wait takes up to
// 1,024 notices: in a large busy scene each connection's one send per pass then carries the
// frames of that many senders. run() makes passes with the time-out kTimeout until stop() is
// called, then gives every watched socket that has a shutdown callback its call, each followed by
// the pass-end handlers it queued.
//
// Newcomers: a socket watched as a newcomer (a connection's, for its first newcomerFor) sits in
// an epoll set of its own, nested in the main one, and each pass takes its notices after the other
// sockets': in batches for at most the newcomers' share of the pass (newcomerShare) when any other
// socket was ready, else as many as one wait reports. A storm of thousands of clients connecting,
// logging in and leaving at once then costs the clients already there a few milliseconds per
// pass, instead of a wait for every newcomer's notice in turn; and newcomers still get their share
// in every pass, however busy the others are. After newcomerFor the socket moves to the main set
// at its next notice.
//
// The look before the wait tells the overload watch whether the thread had a pause: a thread that
// finds its sockets ready at every look for longer than the watch's limit is behind (overload()).
// Episodes of being behind are logged at the end of a pass, in a block of their own. A pause is
// also when memory that a storm left free goes back to the system (CHeapTrimmer).
//
// Why not the framework's reactor: it has no step after a pass's notices (its busy hook runs
// before them), so output collected over a pass could only go out when the next wait returns;
// and per notice it looks the socket up in a locked map, copies an observer list and casts each
// notice to its kind. Here a socket's callbacks sit in a table indexed by its descriptor, and a
// notice is one table access, one serial check and one indirect call.
//
// Failures: registration (watch, watchReadable, watchWritable) throws Poco::Net::NetException
// with the system's error text when epoll refuses. Nothing else throws: a failing wait is logged
// once per run of failures and the pass then waits out its time-out on the wake-up descriptor
// alone, so that a broken epoll set cannot make the loop spin; an exception out of a callback is
// logged (with a separator of its own) and the loop goes on with the next one. Lines go to the
// log source's logger (setLogSource), or to the framework's root logger without one.
//
// Threads: run() on the network thread. stop(), wakeUp() and post() from any thread. Everything else on
// the network thread, or on any one thread while the loop is not running (before run() or after
// it returned). Callbacks may watch and unwatch sockets, their own or others', and queue or cancel
// pass-end handlers and delayed calls while they are called.
class CNetworkReactor : public Poco::Runnable
{
public:
    // The longest a wait lasts: how soon a stop() that finds no wait to wake is seen, and the
    // granularity of callAfterTimeout.
    static constexpr std::chrono::milliseconds kTimeout{250};
    // How long a socket watched as a newcomer stays one, by default.
    static constexpr std::chrono::milliseconds kNewcomerFor{2000};
    // The time of a pass after which no further batch of newcomers' notices is taken, by default.
    static constexpr std::chrono::microseconds kNewcomerShare{4000};

    // A step at the end of the pass in which it was queued. Whoever queues it keeps it alive
    // until it has been called or cancelled.
    class IPassEndHandler
    {
    public:
        virtual void onPassEnd() = 0;

    protected:
        ~IPassEndHandler() = default;
    };

    // One object's member function without arguments, called directly: no allocation, no
    // observer object, no cast at call time. Empty by default; an empty callback is never called.
    class CCallback
    {
    public:
        CCallback() = default;
        // The callback that calls object.*Method(). The object is not owned: whoever registers
        // the callback unregisters it before the object goes.
        template <auto Method, class T>
        static CCallback to(T& object)
        {
            return CCallback(&object, [](void* target) { (static_cast<T*>(target)->*Method)(); });
        }

        explicit operator bool() const { return mCall != nullptr; }
        void operator()() const { mCall(mObject); }
        bool operator==(const CCallback& other) const { return mObject == other.mObject && mCall == other.mCall; }

    private:
        CCallback(void* object, void (*call)(void*)) : mObject(object), mCall(call) {}

        void* mObject = nullptr;
        void (*mCall)(void*) = nullptr;
    };

    // What the reactor calls for one socket. Any may be empty. onReadable is also called when
    // the peer hung up (the read then ends the connection); onHangUp when the peer hung up or
    // shut down its sending side while the socket is watched for that (watchHangUp) and not for
    // readability; onError when epoll reports an error condition; onShutdown once when the loop
    // ends, for every socket still watched.
    struct CHandlers
    {
        CCallback onReadable;
        CCallback onWritable;
        CCallback onError;
        CCallback onShutdown;
        CCallback onHangUp;
    };

    CNetworkReactor();
    ~CNetworkReactor() override;
    CNetworkReactor(const CNetworkReactor&) = delete;
    CNetworkReactor& operator=(const CNetworkReactor&) = delete;

    // The application whose logger the reactor's own lines go to; not owned, may be null.
    void setLogSource(IServerApplication* source) { mLogSource = source; }
    // Logs a warning of the network core (a failed system call) in a block of its own, through
    // the log source. Never throws: a failing log channel loses the line.
    void logWarning(const std::string& text) noexcept { logLine(Poco::Message::PRIO_WARNING, text); }

    // Runs passes until stop() is called, then sends the shutdown calls.
    void run() override;
    // One pass, waiting at most this long (0: only what is ready now). Returns the number of
    // ready sockets the wait reported. For tests and tools that drive the loop themselves; the
    // shutdown calls are run()'s alone.
    int runOnce(std::chrono::milliseconds timeout);
    // Ends the loop after the current pass; the wait returns at once.
    void stop();
    // Makes the current or next wait return at once.
    void wakeUp();

    // Watches the socket with these callbacks: for readability when onReadable is set, not for
    // writability until watchWritable(true). The reactor keeps a handle on the socket while it is
    // watched, so its descriptor cannot be reused meanwhile. Throws
    // Poco::InvalidArgumentException for a closed socket or one already watched,
    // Poco::Net::NetException when epoll refuses the descriptor (nothing is watched then).
    // A newcomer (a client that has just connected) shares a part of each pass with the other
    // newcomers (see above).
    enum class tWatch
    {
        Settled,
        Newcomer,
    };
    void watch(const Poco::Net::Socket& socket, const CHandlers& handlers, tWatch kind = tWatch::Settled);
    // Starts or stops watching a watched socket for readability (writability). A socket watched
    // for neither is taken out of the epoll set, so that nothing of it, not even a hang-up, is
    // reported until one is watched again. Nothing for a socket not watched. Throws
    // Poco::Net::NetException when epoll refuses the change (the interest stays as it was).
    void watchReadable(const Poco::Net::Socket& socket, bool on);
    void watchWritable(const Poco::Net::Socket& socket, bool on);
    // Starts or stops watching a watched socket for the peer's hang-up alone: a socket that is
    // not read for a while (its input is held) still learns at once that its peer has gone,
    // while the data that waits raises no notice. Throws as watchReadable.
    void watchHangUp(const Poco::Net::Socket& socket, bool on);
    // Stops watching the socket and lets go of the reactor's handle on it; no callback of it is
    // called afterwards, not even for readiness already reported in the current pass. Nothing
    // for a socket not watched. Never throws: a refusal of epoll is logged.
    void unwatch(const Poco::Net::Socket& socket) noexcept;
    // Whether the socket is watched.
    bool has(const Poco::Net::Socket& socket) const { return find(socket) != nullptr; }

    // Queues the handler for the end of the current pass (or of the next one, when no pass is
    // running). The caller queues a handler at most once before it is called.
    void callAtPassEnd(IPassEndHandler& handler);
    // Takes a queued handler out again (nothing when it is not queued).
    void cancelPassEnd(IPassEndHandler& handler);
    // Calls the callback at every pass end, before the queued handlers: for what the pass
    // gathered and the handlers are to send (the session's relays sent together). Empty by
    // default. Its object outlives the loop.
    void setFirstAtPassEnd(const CCallback& callback) { mFirstAtPassEnd = callback; }
    // Calls the queued pass-end handlers now, as the end of a pass would, and counts the pass.
    void runPassEnd();
    // How many pass ends have run: tells a per-pass allowance when a new pass has begun.
    std::uint64_t passesEnded() const { return mPassesEnded; }
    // Whether the thread is behind; connections ask it before they hand on what they read.
    COverloadWatch& overload() { return mOverload; }

    // Calls the callback once, in the first pass that ends kTimeout or later from now; for a
    // retry that must not make the loop spin or wait. The callback's object outlives the call
    // or cancels it.
    void callAfterTimeout(const CCallback& callback) { callAt(std::chrono::steady_clock::now() + kTimeout, callback); }
    // The same at a moment of the caller's choice: the wait of the pass in which it is due ends
    // no later than then. Meant for a few owners of many deadlines each (one delayed call per
    // owner, for its earliest), not for one call per connection: the calls are kept in a list.
    void callAt(std::chrono::steady_clock::time_point due, const CCallback& callback);

    // How long a connection whose pass carried little may keep its output before sending it, so
    // that one send carries the packets of several passes (0: every pass end sends).
    std::chrono::microseconds flushDelay() const { return mFlushDelay; }
    void setFlushDelay(std::chrono::microseconds delay) { mFlushDelay = delay; }
    // Whether a connection whose output is behind keeps the avatar positions relayed to it one
    // per sender, the newest in the place of older ones (CPendingPositions); on by default.
    bool coalescePositions() const { return mCoalescePositions; }
    void setCoalescePositions(bool on) { mCoalescePositions = on; }
    // The relays that this thread's connections whose output is behind still owe (CRelayLog).
    CRelayLog& relayLog() { return mRelayLog; }
    // The newcomers' share of a pass in which other sockets were ready (see above); 0 watches
    // every socket as settled. Set before the first watch.
    std::chrono::microseconds newcomerShare() const { return mNewcomerShare; }
    void setNewcomerShare(std::chrono::microseconds share) { mNewcomerShare = share; }
    // How long a socket watched as a newcomer stays one (for tests). Set before the first watch.
    void setNewcomerFor(std::chrono::milliseconds time) { mNewcomerFor = time; }
    // Takes every delayed call of this callback out again.
    void cancelAfterTimeout(const CCallback& callback) noexcept;

    // From any thread: calls the callback on the network thread in the current or next pass,
    // after the sockets' notices and before the delayed calls; the wait returns at once. A
    // callback posted several times before it runs is called once per post. Whoever posts keeps
    // the callback's object alive until the loop has ended, or cancels nothing: there is no
    // cancel, so the object must outlive the reactor's last pass.
    void post(const CCallback& callback);

protected:
    // The wait of a pass: epoll_wait on the reactor's set. A seam for tests that make it fail.
    virtual int waitForEvents(epoll_event* events, int capacity, int timeoutMs);

private:
    // A watched descriptor. The serial changes with every watch(), so that readiness of a socket
    // that went away during the pass never reaches a new socket that got the same descriptor.
    struct CEntry
    {
        Poco::AutoPtr<Poco::Net::SocketImpl> mSocket;  // null: not watched
        CHandlers mHandlers;
        std::uint32_t mSerial = 0;
        std::uint32_t mWanted = 0;   // what the owner wants to hear of (EPOLLIN, EPOLLOUT)
        std::uint32_t mInSet = 0;    // what the epoll set holds for it; 0: not in the set
        // When a newcomer moves to the main set; the epoch for a socket in the main set.
        std::chrono::steady_clock::time_point mSettlesAt{};
        std::uint64_t mTurn = 0;  // the pass of a newcomer's last turn (1 + the passes ended before it)
    };

    struct CDelayedCall
    {
        std::chrono::steady_clock::time_point mDue;
        CCallback mCallback;
    };

    CEntry* find(const Poco::Net::Socket& socket);
    const CEntry* find(const Poco::Net::Socket& socket) const;
    // Brings the epoll set in line with mWanted. Throws Poco::Net::NetException.
    void applyInterest(int fd, CEntry& entry);
    void setWanted(const Poco::Net::Socket& socket, std::uint32_t event, bool on);
    // The epoll set that holds the entry's descriptor while it is watched.
    int setOf(const CEntry& entry) const { return entry.mSettlesAt == std::chrono::steady_clock::time_point{} ? mEpoll : mNewcomers; }
    // The callbacks of one reported event.
    void dispatchEvent(const epoll_event& event);
    // The newcomers' ready sockets, batch by batch: for the pass's share when other sockets
    // were ready in the pass, else as many as one wait reports (see above). Returns how many it
    // reported.
    int runNewcomers(bool othersReady);
    // Moves a newcomer whose time is up to the main set. A refusal of epoll leaves it a newcomer.
    void settle(int fd, CEntry& entry);
    // Calls the entry's callback as long as the watch with this serial lasts.
    void dispatch(int fd, std::uint32_t serial, CCallback CHandlers::*which, std::uint32_t wanted);
    // Runs a callback or pass-end handler; whatever it throws is logged, so that one connection
    // cannot end the loop for every other.
    template <class Call>
    void guarded(Call&& call) noexcept;
    void runDueCalls();
    void runPosted();
    int waitTimeout(std::chrono::milliseconds timeout) const;
    // A pass whose wait failed: log it once per run of failures, then wait for wakeUp() or the
    // time-out on the wake-up descriptor alone.
    void waitFailed(int error, int timeoutMs);
    void shutdownAll();
    // Logs a line in a block of its own. Never throws.
    void logLine(Poco::Message::Priority priority, const std::string& text) noexcept;
    CLogger& logger();

    // First: the connections' ranges over it go before it.
    CRelayLog mRelayLog;
    int mEpoll = -1;
    int mWakeUp = -1;  // an eventfd, always in the set
    int mNewcomers = -1;  // the newcomers' epoll set, always in the main set
    std::atomic<bool> mStop{false};
    std::uint32_t mNextSerial = 1;
    std::uint64_t mPassesEnded = 0;
    COverloadWatch mOverload;
    CHeapTrimmer mHeapTrimmer;
    // Indexed by descriptor; grows without moving its entries. Its blocks come from a pool of
    // their own: the table grows during a storm of connections, and blocks taken from the
    // general heap then would each keep a page of the storm's freed memory from going back.
    std::pmr::unsynchronized_pool_resource mEntryBlocks;
    std::pmr::deque<CEntry> mEntries{&mEntryBlocks};
    std::vector<epoll_event> mReady;
    std::vector<epoll_event> mNewcomersReady;  // one wait of the newcomers' set
    std::vector<IPassEndHandler*> mPassEnd;  // null: cancelled
    CCallback mFirstAtPassEnd;
    std::vector<CDelayedCall> mDelayed;  // empty callback: cancelled
    std::mutex mPostedLock;
    std::vector<CCallback> mPosted;  // under mPostedLock
    std::atomic<bool> mHasPosted{false};
    std::vector<CCallback> mRunning;  // the posted callbacks of this pass, network thread only
    std::chrono::microseconds mFlushDelay{0};
    bool mCoalescePositions = true;
    std::chrono::microseconds mNewcomerShare = kNewcomerShare;
    std::chrono::milliseconds mNewcomerFor = kNewcomerFor;
    IServerApplication* mLogSource = nullptr;
    std::unique_ptr<CLogger> mRootLogger;  // made when needed without a log source
    CFailureRun mWaitFailures;  // failing waits, one line per episode
    CFailureRun mUnwatchFailures;  // the same for failing removals from the set
};
