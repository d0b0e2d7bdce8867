#include "session/CAuthenticationThread.h"

#include "core/CLogger.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

// Everything the workers touch. Shared with them, so that a worker abandoned at shutdown finds
// its lists and the authenticator still there whenever its check ends.
struct CAuthenticationThread::CShared
{
    CRefPtr<CAuthenticator> mAuthenticator;
    Poco::Logger& mFramework;

    std::mutex mMutex;
    std::condition_variable mWork;  // a check was queued, or stop
    std::condition_variable mIdle;  // a check ended
    std::deque<CCheck> mQueue;
    std::vector<CCheck> mDone;
    unsigned mRunning = 0;
    bool mStop = false;
    std::function<void()> mNotifier;  // cleared by stop: nothing is told after it
    std::vector<std::thread> mThreads;

    CShared(CRefPtr<CAuthenticator> authenticator, Poco::Logger& framework)
        : mAuthenticator(std::move(authenticator)), mFramework(framework)
    {
    }

    void work();
};

void CAuthenticationThread::CShared::work()
{
    // The lines of a check are kept until its answer is delivered, and then written in the
    // network thread's block, never from here.
    CLogger kept(mFramework, CLogger::tBlocks::Whole);
    CAuthenticator::captureLinesOfThisThread(&kept);
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mWork.wait(lock, [this] { return mStop || !mQueue.empty(); });
        if (mStop)
            break;
        CCheck check = std::move(mQueue.front());
        mQueue.pop_front();
        ++mRunning;
        lock.unlock();
        try
        {
            mAuthenticator->authenticate(check.mUser, check.mPassword, check.mLoginData, check.mAccepted,
                                         check.mUserName, check.mAvatarUrl);
        }
        catch (...)
        {
            check.mFailure = std::current_exception();
            check.mAccepted = false;
        }
        check.mLines = kept.takeKept();
        lock.lock();
        --mRunning;
        const bool first = mDone.empty();
        mDone.push_back(std::move(check));
        if (first && mNotifier)
            mNotifier();
        mIdle.notify_all();
    }
    CAuthenticator::captureLinesOfThisThread(nullptr);
}

CAuthenticationThread::CAuthenticationThread(CRefPtr<CAuthenticator> authenticator, unsigned threads, CLogger& log)
    : mShared(std::make_shared<CShared>(std::move(authenticator), log.framework())), mLog(log)
{
    if (threads == 0)
        threads = 1;
    try
    {
        for (unsigned i = 0; i < threads; ++i)
            mShared->mThreads.emplace_back([shared = mShared] { shared->work(); });
    }
    catch (...)
    {
        stop(std::chrono::milliseconds(0));
        throw;
    }
}

CAuthenticationThread::~CAuthenticationThread()
{
    stop(kShutdownLimit);
}

void CAuthenticationThread::setNotifier(std::function<void()> notifier)
{
    std::lock_guard<std::mutex> lock(mShared->mMutex);
    mShared->mNotifier = std::move(notifier);
}

void CAuthenticationThread::submit(CCheck check)
{
    {
        std::lock_guard<std::mutex> lock(mShared->mMutex);
        mShared->mQueue.push_back(std::move(check));
    }
    mShared->mWork.notify_one();
}

void CAuthenticationThread::deliverResults()
{
    std::vector<CCheck> done;
    {
        std::lock_guard<std::mutex> lock(mShared->mMutex);
        done.swap(mShared->mDone);
    }
    // An answer whose handling throws must not cost the others theirs: their clients would wait
    // with their input held until the login time-out. The first failure goes on to the caller,
    // which reports it, once every answer is handled.
    std::exception_ptr failure;
    for (CCheck& check : done)
    {
        try
        {
            LogSeparatorGuard guard(mLog);
            if (mSink)
                mSink->onCheckDone(check);
        }
        catch (...)
        {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::size_t CAuthenticationThread::stop(std::chrono::milliseconds limit)
{
    if (mStopped)
        return 0;
    mStopped = true;
    std::vector<CCheck> done;
    std::size_t abandoned = 0;
    {
        std::unique_lock<std::mutex> lock(mShared->mMutex);
        mShared->mStop = true;
        mShared->mQueue.clear();  // their clients are gone: the network thread has ended
        mShared->mNotifier = nullptr;
        mShared->mWork.notify_all();
        mShared->mIdle.wait_for(lock, limit, [this] { return mShared->mRunning == 0; });
        done.swap(mShared->mDone);
        abandoned = mShared->mRunning;
    }
    // No client waits for these answers any more, but what the authenticator said is kept.
    for (const CCheck& check : done)
        for (const Poco::Message& line : check.mLines)
            mLog.log(line);
    if (abandoned == 0)
    {
        for (std::thread& thread : mShared->mThreads)
            thread.join();
        return 0;
    }
    mLog.warning(CLogger::format("Zandrel Server: Shutdown abandons %u credential check(s) still running after %lld ms.",
                                 static_cast<unsigned>(abandoned), static_cast<long long>(limit.count())));
    for (std::thread& thread : mShared->mThreads)
        thread.detach();
    // The running checks keep what they use until the process ends: the authenticator is never
    // destroyed under them.
    new std::shared_ptr<CShared>(mShared);
    return abandoned;
}
