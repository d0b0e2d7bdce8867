#pragma once

#include <Poco/AbstractObserver.h>
#include <Poco/AutoPtr.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Runnable.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The network thread's event loop over epoll: sockets with handlers (the framework's observers
// of readable, writable, error and shutdown notices), one pass per wait, and a pass end at which
// connections flush what the pass produced.
//
// A pass: wait (at most the time-out, 250 ms unless set otherwise) until sockets are ready or
// stop() is called; hand each ready socket its notices in the order readable, writable, error;
// then call every pass-end handler queued during the pass (callAtPassEnd), including those
// queued by pass-end handlers themselves, until none is left. When the loop ends, every handler
// that observes shutdown notices gets one, each followed by the pass-end handlers it queued.
//
// Why not the framework's reactor: it has no step after a pass's notices (its busy hook runs
// before them), so output collected over a pass could only go out when the next wait returns;
// and per notice it looks the socket up in a locked map and copies the observer list, per wait it
// builds a map of the ready sockets. Here a socket's handlers sit in a table indexed by its
// descriptor, and each observer's notice kind is found once, when it is registered.
//
// Timeout, idle and other notices are not sent: nothing in the server observes them.
//
// Threads: run() on the network thread. stop() and wakeUp() from any thread. Everything else on
// the network thread, or on any one thread while the loop is not running (before run() or after
// it returned). Handlers may add and remove handlers, of their own socket or others, and queue or
// cancel pass-end handlers while they are called. An exception out of a handler is given to the
// framework's error handler and the loop goes on with the next notice.
class CNetworkReactor : public Poco::Runnable
{
public:
    // A step at the end of the pass in which it was queued. Whoever queues it keeps it alive
    // until it has been called or cancelled.
    class IPassEndHandler
    {
    public:
        virtual void onPassEnd() = 0;

    protected:
        ~IPassEndHandler() = default;
    };

    CNetworkReactor();
    ~CNetworkReactor() override;
    CNetworkReactor(const CNetworkReactor&) = delete;
    CNetworkReactor& operator=(const CNetworkReactor&) = delete;

    // Runs passes until stop() is called, then sends the shutdown notices.
    void run() override;
    // Ends the loop after the current pass; the wait returns at once.
    void stop();
    // Makes the current or next wait return at once.
    void wakeUp();

    void setTimeout(const Poco::Timespan& timeout) { mTimeout = timeout; }
    const Poco::Timespan& getTimeout() const { return mTimeout; }

    // Registers a copy of the observer for the socket. An observer equal to one the socket has
    // already is not added again; adding one may change which readiness the socket is watched
    // for. Throws Poco::Net::NetException when the descriptor cannot be watched.
    void addEventHandler(const Poco::Net::Socket& socket, const Poco::AbstractObserver& observer);
    // Removes the socket's observer equal to this one, if any. A socket without observers is no
    // longer watched, and the reactor lets go of its reference to it.
    void removeEventHandler(const Poco::Net::Socket& socket, const Poco::AbstractObserver& observer);
    bool hasEventHandler(const Poco::Net::Socket& socket, const Poco::AbstractObserver& observer) const;
    // Whether the socket has any handler.
    bool has(const Poco::Net::Socket& socket) const { return find(socket) != nullptr; }

    // Queues the handler for the end of the current pass (or of the next one, when no pass is
    // running). The caller queues a handler at most once before it is called.
    void callAtPassEnd(IPassEndHandler& handler);
    // Takes a queued handler out again (nothing when it is not queued).
    void cancelPassEnd(IPassEndHandler& handler);
    // Calls the queued pass-end handlers now, as the end of a pass would.
    void runPassEnd();

private:
    enum tKind : unsigned
    {
        Readable = 1,
        Writable = 2,
        Error = 4,
        Shutdown = 8,
    };

    struct CSlot
    {
        std::unique_ptr<Poco::AbstractObserver> mObserver;  // null: a free slot
        unsigned mKinds = 0;
    };

    // A registered descriptor. The serial changes with every registration, so that a ready
    // event of a socket that went away during the pass never reaches a new socket that got the
    // same descriptor.
    struct CEntry
    {
        Poco::Net::Socket mSocket;
        std::vector<CSlot> mSlots;
        std::uint32_t mSerial = 0;
        std::uint32_t mEvents = 0;  // what epoll watches for
        bool mRegistered = false;
    };

    CEntry* find(const Poco::Net::Socket& socket);
    const CEntry* find(const Poco::Net::Socket& socket) const;
    // Watches for what the entry's observers want; unregisters an entry without observers.
    void updateInterest(int fd, CEntry& entry);
    // Sends the notice of this kind to every observer of the descriptor that takes it, as long
    // as the registration with this serial lasts.
    void dispatch(int fd, std::uint32_t serial, tKind kind);
    Poco::Net::SocketNotification* notificationOf(tKind kind);
    void shutdownAll();

    int mEpoll = -1;
    int mWakeUp = -1;  // an eventfd, always watched
    std::atomic<bool> mStop{false};
    Poco::Timespan mTimeout;
    std::uint32_t mNextSerial = 1;
    std::deque<CEntry> mEntries;  // indexed by descriptor; grows without moving its entries
    std::vector<IPassEndHandler*> mPassEnd;  // null: cancelled
    // Removed observers, destroyed at the start of the next pass: one may be removed by its own
    // handler while it is being called.
    std::vector<std::unique_ptr<Poco::AbstractObserver>> mRetired;
    Poco::AutoPtr<Poco::Net::ReadableNotification> mReadable;
    Poco::AutoPtr<Poco::Net::WritableNotification> mWritable;
    Poco::AutoPtr<Poco::Net::ErrorNotification> mError;
    Poco::AutoPtr<Poco::Net::ShutdownNotification> mShutdown;
};
