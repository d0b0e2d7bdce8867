#include "storage/CWriteBehindStorage.h"

#include "state/CStateVar.h"

#include <algorithm>
#include <exception>

namespace
{

using Clock = std::chrono::steady_clock;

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
      mWorkerLog(logger),
      mRetryDelay(timing.mFirstRetry)
{
    mBackEnd->setLogger(mWorkerLog);
    mWorker = std::thread([this] { run(); });
}

CWriteBehindStorage::~CWriteBehindStorage()
{
    // Reached without drain only on the way out of a failed start-up, where a line of the stage
    // would follow the one that says why.
    mQuiet = true;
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
        // The older value was never written and no longer needs to be.
        waiting->second.swap(value);
        return;
    }
    // The worker goes to sleep only on an empty queue, so only the first change must wake it.
    const bool wasEmpty = mOrder.empty();
    mOrder.push_back(mWaiting.emplace(std::move(key), std::move(value)).first);
    if (wasEmpty)
        mWake.notify_one();
}

CWriteBehindStorage::DrainResult CWriteBehindStorage::drain(std::chrono::milliseconds limit)
{
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mStopping)
        {
            mStopping = true;
            mGiveUpAt = Clock::now() + limit;
            mStoredBeforeDrain = mStored;
            waiting = mOrder.size() + (mWriting ? 1 : 0);
        }
    }
    mWake.notify_one();
    // Said before the wait, which may be long. A logger of its own: the worker's may be in use.
    if (waiting > 0 && !mQuiet)
        CLogger(mWorkerLog.framework())
            .information(
                CLogger::format("Zandrel Server: Storing %zu waiting changes before shutting down...", waiting));
    if (mWorker.joinable())
        mWorker.join();
    return mDrainResult;
}

bool CWriteBehindStorage::givenUp() const
{
    return mStopping && Clock::now() >= mGiveUpAt;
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

void CWriteBehindStorage::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mWake.wait(lock, [this] { return !mOrder.empty() || mStopping; });
        if (mOrder.empty() || givenUp())
            break;

        auto node = mWaiting.extract(mOrder.front());
        mOrder.pop_front();
        mWriting = true;
        lock.unlock();

        // A store that throws is dropped without a line, as it always was: the back end logs
        // what it wants seen before it throws.
        auto result = CStorageBackEnd::tStoreResult::Failed;
        try
        {
            result = mBackEnd->storeValue(node.key().first, node.key().second, node.mapped());
        }
        catch (...)
        {
        }

        lock.lock();
        mWriting = false;
        if (result != CStorageBackEnd::tStoreResult::ConnectionLost)
        {
            if (result == CStorageBackEnd::tStoreResult::Stored)
                ++mStored;
            // Only a store that reached the back end ends the back-off: a connection that opens
            // but fails every statement must not be retried at full speed.
            mRetryDelay = mTiming.mFirstRetry;
            continue;
        }
        // Back to the head, unless a newer value of the same variable came in meanwhile.
        if (mWaiting.count(node.key()) == 0)
            mOrder.push_front(mWaiting.insert(std::move(node)).position);
        if (!awaitConnection(lock))
            break;
    }

    // Only a drain ends the loop.
    mDrainResult.mStored = mStored - mStoredBeforeDrain;
    mDrainResult.mNotStored = mWaiting.size();
    // Nothing to say when nothing waited.
    if (mQuiet || (mDrainResult.mStored == 0 && mDrainResult.mNotStored == 0))
        return;
    if (mDrainResult.mNotStored == 0)
        logUnlocked(lock, CLogger::format("Zandrel Server:   ... done, %zu changes stored.", mDrainResult.mStored),
                    Poco::Message::PRIO_INFORMATION);
    else
        logUnlocked(lock,
                    CLogger::format(
                        "Zandrel Server: Gave up storing at shutdown: %zu changes stored, %zu changes not stored.",
                        mDrainResult.mStored, mDrainResult.mNotStored),
                    Poco::Message::PRIO_ERROR);
}

bool CWriteBehindStorage::awaitConnection(std::unique_lock<std::mutex>& lock)
{
    logUnlocked(lock,
                CLogger::format("Zandrel Server: Lost the connection to the state storage; %zu changes wait for it.",
                                mWaiting.size()),
                Poco::Message::PRIO_ERROR);
    unsigned attempts = 0;
    Clock::time_point lastLogged;
    for (;;)
    {
        const Clock::time_point retryAt = Clock::now() + mRetryDelay;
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
        ++attempts;
        if (connected)
        {
            logUnlocked(lock,
                        CLogger::format("Zandrel Server: The state storage is connected again after %u attempts; "
                                        "writing the %zu changes that waited.",
                                        attempts, mWaiting.size()),
                        Poco::Message::PRIO_INFORMATION);
            return true;
        }
        const Clock::time_point now = Clock::now();
        mRetryDelay = std::min(mRetryDelay * 2, mTiming.mLongestRetry);
        if (attempts == 1 || now - lastLogged >= mTiming.mRetryLogInterval)
        {
            lastLogged = now;
            logUnlocked(lock,
                        CLogger::format("Zandrel Server: Cannot reconnect to the state storage (attempt %u, next in "
                                        "%.1f s): %s",
                                        attempts, seconds(mRetryDelay), reason.c_str()),
                        Poco::Message::PRIO_WARNING);
        }
    }
}
