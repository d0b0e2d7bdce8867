#pragma once

#include "core/CLogger.h"
#include "core/CPublishedValue.h"
#include "core/CRefPtr.h"
#include "state/CStateStorage.h"
#include "core/CFailureRun.h"
#include "storage/CStorageBackEnd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The state storage the session sees: it takes each change off the network thread and has one
// worker thread of its own write it to a back end (files or database), so that a slow disk or a
// database that stops answering never holds up the relay.
//
// Waiting changes are kept per event stream and variable: a newer value replaces a waiting one
// in its place, so memory is bounded by the number of variables, not by the number of changes,
// and only the newest value is written. One worker hands what waits to the back end in batches
// (up to Timing::mBatchLimit changes, as many as waited when the last batch was done), so the changes
// of one variable reach the back end in the order they were made, and a busy scene is written
// in few statements. Variables are written in the order in which they first waited.
//
// When the back end reports its connection lost, every change of the batch that it did not
// store goes back to the head of the queue (unless a newer value of it already waits) and the worker reconnects with a growing pause
// (first retry after 0.5 s, doubling up to 30 s). Nothing is dropped meanwhile: what waited is
// written first once the back end is back. Log lines: one when the connection is lost, one per
// failed attempt at most every 30 s, one when it is back with how many changes waited.
//
// A change that the back end could not store this time (a full disk, a folder in the way) is
// set aside and tried again after the same kind of pause, doubling up to 1 s (a retry costs a
// file write, and a change must land soon after the disk has room again), while the other
// changes go on being written. Its newest value waits, as for any change. Log lines, in the
// same shape: one naming the node, the field and the reason when a run of such failures
// begins, at most one every 30 s while it lasts, and one when every change that failed has
// been stored, with how many waited. A change that can never be stored (a value too long for
// the database, a type without stored form) is logged once and dropped.
//
// The worker's lines go through a logger of its own that writes each action's lines (the back
// end's and the stage's) as one block closed by "--", between the network thread's blocks.
//
// Threads and ownership:
// - main thread: construction (which starts the worker), loadState (before the first change is
//   handed over; the back end logs through the logger it was built with), drain and
//   destruction;
// - network thread: storeVariable only; it copies names and value and never touches the back
//   end or waits for it, only for the short lock around the queue;
// - worker thread: every storeValue and reconnect of the back end, and every line the back end
//   and this stage log from then on, through the worker's logger.
// The back end is held through a reference count; after the worker has started nothing but the
// worker touches it, until drain has joined the worker.
class CWriteBehindStorage : public CStateStorage
{
public:
    // How the worker paces its reconnection attempts; tests shorten it.
    struct Timing
    {
        std::chrono::milliseconds mFirstRetry{500};
        std::chrono::milliseconds mLongestRetry{30000};
        // The longest pause before a change that could not be stored is tried again.
        std::chrono::milliseconds mLongestStoreRetry{1000};
        // A failed attempt is logged when none was in this time.
        std::chrono::milliseconds mRetryLogInterval{30000};
        // The most changes handed to the back end at once. Large: a scene's changes spread over
        // many tables, and each table's rows of a batch cost one statement.
        std::size_t mBatchLimit = 10000;
        // While a drain lasts, how often it says how far it got.
        std::chrono::milliseconds mProgressInterval{5000};
    };

    struct DrainResult
    {
        std::size_t mStored = 0;     // changes written while draining
        std::size_t mNotStored = 0;  // changes still waiting when the worker gave up
        std::size_t mFailed = 0;     // changes dropped while draining, as they can never be stored
    };

    // What is waiting and what became of the changes so far. Any thread.
    struct Counts
    {
        std::size_t mWaiting = 0;  // changes not written yet, those being written included
        std::size_t mStored = 0;
        std::size_t mFailed = 0;   // dropped, as they can never be stored
    };

    // How long the destructor's drain waits for an unreachable back end.
    static constexpr std::chrono::milliseconds kShutdownLimit{10000};

    // Takes the back end, gives it the worker's logger and starts the worker.
    CWriteBehindStorage(CRefPtr<CStorageBackEnd> backEnd, Poco::Logger& logger);
    CWriteBehindStorage(CRefPtr<CStorageBackEnd> backEnd, Poco::Logger& logger, const Timing& timing);
    // Drains (kShutdownLimit), without a line, when drain was not called.
    ~CWriteBehindStorage() override;

    // The back end's stored state, read on the calling (main) thread before any change waits.
    void loadState(StoredState& state) override;

    // Hands the variable's current value to the worker. Never throws for the back end's sake
    // and never waits for it. Network thread; not after drain.
    void storeVariable(const CStateVar* variable) override;

    // Has the worker write everything that waits, then ends it. However long that takes while
    // the back end answers, it goes on; once the back end has not answered for `limit` (it
    // cannot be reached, the disk stays full) or abandon was called, the worker stops after its
    // current attempt (one batch: its statements' time-outs at most, row by row when the
    // database refused the batch) and the rest is not stored. When
    // anything waits, a line says how many before the wait, the worker says every progress
    // interval how far it got, and the outcome after it: stored, not stored and failed. Main
    // thread, once the network thread has ended; later calls return what the first one did.
    DrainResult drain(std::chrono::milliseconds limit = kShutdownLimit);

    // Has a drain, begun or yet to begin, give up at once (a second termination request).
    // Quick and thread-safe: it never waits for the worker.
    void abandon();

    Counts counts() const;

    // What the monitoring port reports; any thread, no lock: each is an atomic that the worker
    // or the network thread sets under the queue's lock, so a reader sees a recent value.
    // False from a lost connection until the back end is reached again.
    bool isConnected() const { return mConnected.load(std::memory_order_relaxed); }
    // Changes waiting or being written.
    std::uint64_t waitingChanges() const { return mWaitingChanges.get(); }
    // Failed attempts so far: stores that did not store, and reconnections that did not connect.
    std::uint64_t failedAttempts() const { return mFailedAttempts.get(); }

private:
    using tKey = std::pair<std::string, std::string>;  // event stream, variable
    struct CWaiting
    {
        CFieldValue mValue;
        // Counted in mFailedWaiting: a value of this variable could not be stored before.
        bool mFailedBefore = false;
    };
    using tValues = std::map<tKey, CWaiting>;
    using tNode = tValues::node_type;

    void run();
    // Writes the changes at the head of the queue, up to a batch. False when the drain's limit
    // passed while the back end was away. Called and returns with the lock held.
    bool storeNext(std::unique_lock<std::mutex>& lock);
    // The lines of a change that failed for good, as one block. Worker, without the lock.
    void reportFailedForGood(CStorageBackEnd::CChange& change);
    // Counts, logs and sets aside as the result of a change that reached the back end says.
    // Called and returns with the lock held.
    void settle(std::unique_lock<std::mutex>& lock, tNode node, const CStorageBackEnd::CChange& change);
    // A change that was not stored waits again: at the head of the queue or set aside until
    // mRetryAt. A newer value of the variable that came in meanwhile takes its place.
    void wait(tNode node, bool setAside);
    // Waits and reconnects until the back end is back (true) or the drain's limit has passed
    // (false). Called and returns with the lock held.
    bool awaitConnection(std::unique_lock<std::mutex>& lock);
    bool givenUp() const;
    // While draining: the back end answered, so the limit counts from now; and the progress
    // line when it is due. Called and returns with the lock held.
    void answered(std::unique_lock<std::mutex>& lock);
    // Sets waitingChanges; with the lock held.
    void publishWaiting() { mWaitingChanges.set(mWaiting.size() + mWriting); }
    void finish(std::unique_lock<std::mutex>& lock);
    // Logs without the lock, so that the network thread is never held up by the log channel.
    void logUnlocked(std::unique_lock<std::mutex>& lock, const std::string& text,
                     Poco::Message::Priority priority);
    // Closes the worker's block of lines, if any, without the lock.
    void endBlock(std::unique_lock<std::mutex>& lock);

    CRefPtr<CStorageBackEnd> mBackEnd;
    const Timing mTiming;
    // The worker's own; see the class comment.
    CLogger mWorkerLog;

    mutable std::mutex mMutex;
    std::condition_variable mWake;
    // The newest waiting value of each variable. Each is either in mOrder, the order in which
    // they are written, or in mSetAside until mRetryAt.
    tValues mWaiting;
    std::deque<tValues::iterator> mOrder;
    std::deque<tValues::iterator> mSetAside;
    std::chrono::steady_clock::time_point mRetryAt;
    CFailureRun mConnection;
    CFailureRun mStoreFailures;
    // Waiting (or being written) changes of variables whose store failed before.
    std::size_t mFailedWaiting = 0;
    // Changes that failed during the current run of store failures.
    std::size_t mWaitedInRun = 0;
    // Changes between the queue and the back end.
    std::size_t mWriting = 0;
    bool mStopping = false;
    bool mAbandoned = false;
    bool mQuiet = false;
    // While draining: how long the back end may go unanswered, the moment that is reached, and
    // when the next progress line is due.
    std::chrono::milliseconds mLimit{0};
    std::chrono::steady_clock::time_point mGiveUpAt;
    std::chrono::steady_clock::time_point mProgressAt;
    std::size_t mStored = 0;
    std::size_t mFailed = 0;
    std::size_t mStoredBeforeDrain = 0;
    std::size_t mFailedBeforeDrain = 0;
    DrainResult mDrainResult;
    std::atomic<bool> mConnected{true};
    CPublishedValue mWaitingChanges;
    CPublishedValue mFailedAttempts;

    std::thread mWorker;
};
