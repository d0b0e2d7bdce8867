#include "storage/CWriteBehindStorage.h"

#include "state/CStateVar.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <exception>

namespace
{

using Clock = std::chrono::steady_clock;
using tStoreResult = CStorageBackEnd::tStoreResult;

double seconds(std::chrono::milliseconds duration)
{
    return static_cast<double>(duration.count()) / 1000.0;
}

}  // namespace

CWriteBehindStorage::CWriteBehindStorage(CRefPtr<CStorageBackEnd> backEnd, Poco::Logger& logger)
    : CWriteBehindStorage(std::move(backEnd), logger, Timing())
{
}

CWriteBehindStorage::CWriteBehindStorage(CRefPtr<CStorageBackEnd> backEnd, Poco::Logger& logger,
                                         const Timing& timing)
    : CStateStorage(backEnd->getName()),
      mBackEnd(std::move(backEnd)),
      mTiming(timing),
      mWorkerLog(logger, CLogger::tBlocks::Whole),
      mConnection(timing.mFirstRetry, timing.mLongestRetry, timing.mRetryLogInterval),
      mStoreFailures(timing.mFirstRetry, std::max(timing.mFirstRetry, timing.mLongestStoreRetry),
                     timing.mRetryLogInterval)
{
    mWorker = std::thread([this] { run(); });
}

CWriteBehindStorage::~CWriteBehindStorage()
{
    // Reached without drain only on the way out of a failed start-up, where a line of the stage
    // would follow the one that says why.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQuiet = true;
    }
    drain();
}

void CWriteBehindStorage::loadState(StoredState& state)
{
    // The worker is idle: nothing waits before the state table has loaded.
    mBackEnd->loadState(state);
}

void CWriteBehindStorage::storeVariable(const CStateVar* variable)
{
    // Copied before the lock is taken: the worker must never reach the session's objects, and a
    // large value is not copied while the worker waits for the lock.
    tKey key(variable->getEventStreamName(), variable->getVariableName());
    CFieldValue value = variable->getValue();

    std::lock_guard<std::mutex> lock(mMutex);
    const auto waiting = mWaiting.find(key);
    if (waiting != mWaiting.end())
    {
        // The older value was never written and no longer needs to be. A set-aside one keeps its
        // place and its time.
        waiting->second.mValue.swap(value);
        return;
    }
    // The worker goes to sleep only on an empty queue, so only the first change must wake it.
    const bool wasEmpty = mOrder.empty();
    mOrder.push_back(mWaiting.emplace(std::move(key), CWaiting{std::move(value), false}).first);
    publishWaiting();
    if (wasEmpty)
        mWake.notify_one();
}

CWriteBehindStorage::DrainResult CWriteBehindStorage::drain(std::chrono::milliseconds limit)
{
    std::size_t waiting = 0;
    bool first = false;
    bool quiet = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        first = !mStopping && mWorker.joinable();
        if (first)
        {
            mStoredBeforeDrain = mStored;
            mFailedBeforeDrain = mFailed;
            waiting = mWaiting.size() + mWriting;
        }
        quiet = mQuiet;
    }
    // Said before the worker is told, so that it comes before anything the drain logs. A logger
    // of its own: the worker's is in use.
    if (waiting > 0 && !quiet)
        CLogger(mWorkerLog.framework())
            .information(
                CLogger::format("Zandrel Server: Storing %zu waiting changes before shutting down...", waiting));
    if (first)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mLimit = limit;
        mGiveUpAt = Clock::now() + limit;
        mProgressAt = Clock::now() + mTiming.mProgressInterval;
    }
    mWake.notify_one();
    if (mWorker.joinable())
        mWorker.join();
    return mDrainResult;
}

bool CWriteBehindStorage::givenUp() const
{
    return mStopping && (mAbandoned || Clock::now() >= mGiveUpAt);
}

void CWriteBehindStorage::abandon()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAbandoned = true;
    }
    mWake.notify_one();
}

CWriteBehindStorage::Counts CWriteBehindStorage::counts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return Counts{mWaiting.size() + mWriting, mStored, mFailed};
}

void CWriteBehindStorage::answered(std::unique_lock<std::mutex>& lock)
{
    if (!mStopping)
        return;
    const Clock::time_point now = Clock::now();
    mGiveUpAt = now + mLimit;
    if (now < mProgressAt || mQuiet)
        return;
    mProgressAt = now + mTiming.mProgressInterval;
    logUnlocked(lock,
                CLogger::format("Zandrel Server: Storing at shutdown: %zu changes stored, %zu changes wait.",
                                mStored - mStoredBeforeDrain, mWaiting.size()),
                Poco::Message::PRIO_INFORMATION);
    endBlock(lock);
}

void CWriteBehindStorage::logUnlocked(std::unique_lock<std::mutex>& lock, const std::string& text,
                                      Poco::Message::Priority priority)
{
    lock.unlock();
    // A log channel that fails must not end the worker, and with it all storing.
    try
    {
        mWorkerLog.log(text, priority);
    }
    catch (...)
    {
    }
    lock.lock();
}

void CWriteBehindStorage::endBlock(std::unique_lock<std::mutex>& lock)
{
    if (!mWorkerLog.loggedSinceSeparator())
        return;
    lock.unlock();
    try
    {
        mWorkerLog.logSeparator();
    }
    catch (...)
    {
        // As in logUnlocked; the block's lines are lost with the channel.
    }
    lock.lock();
}

void CWriteBehindStorage::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        publishWaiting();
        // Set-aside changes go back behind what waits once their pause is over.
        if (!mSetAside.empty() && Clock::now() >= mRetryAt)
        {
            mOrder.insert(mOrder.end(), mSetAside.begin(), mSetAside.end());
            mSetAside.clear();
        }
        if (givenUp())
            break;
        if (!mOrder.empty())
        {
            if (!storeNext(lock))
                break;
            continue;
        }
        if (mStopping && mSetAside.empty())
            break;
        if (mSetAside.empty())
            mWake.wait(lock);
        else
            mWake.wait_until(lock, mStopping ? std::min(mRetryAt, mGiveUpAt) : mRetryAt);
    }
    finish(lock);
}

bool CWriteBehindStorage::storeNext(std::unique_lock<std::mutex>& lock)
{
    std::vector<tNode> nodes;
    nodes.reserve(std::min(mOrder.size(), mTiming.mBatchLimit));
    while (!mOrder.empty() && nodes.size() < mTiming.mBatchLimit)
    {
        nodes.push_back(mWaiting.extract(mOrder.front()));
        mOrder.pop_front();
    }
    mWriting = nodes.size();
    lock.unlock();

    // Set here rather than at construction, so that loading at start-up still logs through the
    // back end's own logger; the worker's first store comes after loading.
    mBackEnd->setLogger(mWorkerLog);
    // The nodes stay where they are until the results are in: the changes point into them.
    std::vector<CStorageBackEnd::CChange> changes(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
    {
        changes[i].mStream = &nodes[i].key().first;
        changes[i].mName = &nodes[i].key().second;
        changes[i].mValue = &nodes[i].mapped().mValue;
    }
    std::string reason;
    try
    {
        mBackEnd->storeValues(changes, [this](CStorageBackEnd::CChange& change) { reportFailedForGood(change); });
    }
    catch (const Poco::Exception& e)
    {
        reason = e.displayText();
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    catch (...)
    {
        reason = "unknown error";
    }
    for (CStorageBackEnd::CChange& change : changes)
    {
        if (!change.mDone)
        {
            change.mResult = tStoreResult::NotStored;
            change.mReason = reason;
        }
    }

    lock.lock();
    mWriting = 0;
    // Those whose connection was lost go back to the head of the queue, in their order.
    std::vector<std::size_t> lost;
    bool answer = false;
    for (std::size_t i = 0; i < nodes.size(); ++i)
    {
        const tStoreResult result = changes[i].mResult;
        answer = answer || result == tStoreResult::Stored || result == tStoreResult::Failed;
        if (result == tStoreResult::ConnectionLost)
        {
            lost.push_back(i);
            continue;
        }
        if (result != tStoreResult::Stored)
            mFailedAttempts.add(1);
        settle(lock, std::move(nodes[i]), changes[i]);
    }
    if (answer)
        answered(lock);
    if (lost.empty())
        return true;
    // One failed attempt however many changes the lost connection gave back.
    mFailedAttempts.add(1);
    mConnected.store(false, std::memory_order_relaxed);
    for (auto i = lost.rbegin(); i != lost.rend(); ++i)
        wait(std::move(nodes[*i]), false);
    return awaitConnection(lock);
}

void CWriteBehindStorage::reportFailedForGood(CStorageBackEnd::CChange& change)
{
    try
    {
        // The back end logs its own lasting failures and then gives no reason.
        if (!change.mReason.empty())
            mWorkerLog.warning(CStorageBackEnd::failureText(*change.mStream, *change.mName, change.mReason));
        mWorkerLog.logSeparator();
    }
    catch (...)
    {
        // As in logUnlocked.
    }
}

void CWriteBehindStorage::settle(std::unique_lock<std::mutex>& lock, tNode node,
                                 const CStorageBackEnd::CChange& change)
{
    // A store reached the back end: a connection that opens but fails every statement is not
    // retried at full speed, as the delay shrinks only here.
    mConnection.resetDelay();
    const bool failedBefore = node.mapped().mFailedBefore;
    if (change.mResult == tStoreResult::NotStored)
    {
        if (!failedBefore)
        {
            node.mapped().mFailedBefore = true;
            ++mFailedWaiting;
            ++mWaitedInRun;
        }
        const Clock::time_point now = Clock::now();
        const bool report = mStoreFailures.failed(now);
        // Changes that fail while others wait set aside keep their time, so that a stream of
        // failures cannot put the retry off.
        if (mSetAside.empty())
            mRetryAt = now + mStoreFailures.delay();
        // Copies: the node goes back to the queue.
        const std::string text =
            report ? "Zandrel Server: " + CStorageBackEnd::failureText(node.key().first, node.key().second,
                                                                       change.mReason) +
                         CLogger::format(" %zu changes wait; next attempt in %.1f s.", mFailedWaiting,
                                         seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             mRetryAt - now)))
                   : std::string();
        wait(std::move(node), true);
        if (report)
            logUnlocked(lock, text, Poco::Message::PRIO_WARNING);
        endBlock(lock);
        return;
    }

    if (failedBefore)
        --mFailedWaiting;
    if (change.mResult == tStoreResult::Failed)
    {
        // Logged while the batch was written.
        ++mFailed;
        return;
    }
    ++mStored;
    if (mFailedWaiting == 0 && mStoreFailures.running())
    {
        const unsigned attempts = mStoreFailures.ended();
        mStoreFailures.resetDelay();
        logUnlocked(lock,
                    CLogger::format("Zandrel Server: The state storage stores changes again after %u failed "
                                    "attempts; %zu changes waited.",
                                    attempts, mWaitedInRun),
                    Poco::Message::PRIO_INFORMATION);
        mWaitedInRun = 0;
        endBlock(lock);
    }
}

void CWriteBehindStorage::wait(tNode node, bool setAside)
{
    const auto newer = mWaiting.find(node.key());
    if (newer != mWaiting.end())
    {
        // The newer value is written instead, in the older one's run of failures.
        if (node.mapped().mFailedBefore)
        {
            if (newer->second.mFailedBefore)
                --mFailedWaiting;
            else
                newer->second.mFailedBefore = true;
        }
        return;
    }
    const auto entry = mWaiting.insert(std::move(node)).position;
    if (setAside)
        mSetAside.push_back(entry);
    else
        mOrder.push_front(entry);
}

void CWriteBehindStorage::finish(std::unique_lock<std::mutex>& lock)
{
    // Only a drain ends the loop.
    mDrainResult.mStored = mStored - mStoredBeforeDrain;
    mDrainResult.mFailed = mFailed - mFailedBeforeDrain;
    mDrainResult.mNotStored = mWaiting.size();
    const DrainResult& result = mDrainResult;
    // Nothing to say when nothing waited.
    if (!mQuiet && (result.mStored > 0 || result.mNotStored > 0 || result.mFailed > 0))
    {
        if (result.mNotStored == 0 && result.mFailed == 0)
            logUnlocked(lock, CLogger::format("Zandrel Server:   ... done, %zu changes stored.", result.mStored),
                        Poco::Message::PRIO_INFORMATION);
        else
            logUnlocked(lock,
                        CLogger::format("Zandrel Server: Gave up storing at shutdown: %zu changes stored, %zu "
                                        "changes not stored, %zu changes failed.",
                                        result.mStored, result.mNotStored, result.mFailed),
                        Poco::Message::PRIO_ERROR);
    }
    endBlock(lock);
}

bool CWriteBehindStorage::awaitConnection(std::unique_lock<std::mutex>& lock)
{
    logUnlocked(lock,
                CLogger::format("Zandrel Server: Lost the connection to the state storage; %zu changes wait for it.",
                                mWaiting.size()),
                Poco::Message::PRIO_ERROR);
    endBlock(lock);
    for (;;)
    {
        const Clock::time_point retryAt = Clock::now() + mConnection.delay();
        // A drain that begins meanwhile wakes the wait, to end it at its limit.
        while (Clock::now() < retryAt && !givenUp())
            mWake.wait_until(lock, mStopping ? std::min(retryAt, mGiveUpAt) : retryAt);
        if (givenUp())
            return false;

        lock.unlock();
        std::string reason;
        bool connected = false;
        try
        {
            connected = mBackEnd->reconnect(reason);
        }
        catch (const std::exception& e)
        {
            reason = e.what();
        }
        catch (...)
        {
            reason = "unknown error";
        }
        lock.lock();
        mConnected.store(connected, std::memory_order_relaxed);
        if (!connected)
            mFailedAttempts.add(1);
        if (connected)
        {
            const unsigned failedAttempts = mConnection.ended();
            logUnlocked(lock,
                        CLogger::format("Zandrel Server: The state storage is connected again after %u attempts; "
                                        "writing the %zu changes that waited.",
                                        failedAttempts + 1, mWaiting.size()),
                        Poco::Message::PRIO_INFORMATION);
            endBlock(lock);
            return true;
        }
        if (mConnection.failed(Clock::now()))
            logUnlocked(lock,
                        CLogger::format("Zandrel Server: Cannot reconnect to the state storage (attempt %u, next in "
                                        "%.1f s): %s",
                                        mConnection.attempts(), seconds(mConnection.delay()), reason.c_str()),
                        Poco::Message::PRIO_WARNING);
        endBlock(lock);
    }
}
