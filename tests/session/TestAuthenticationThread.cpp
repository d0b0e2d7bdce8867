/*
 * Tests CAuthenticationThread by submitting checks from the test thread to worker threads that
 * call GateAuthenticator. The authenticator's gate holds each check until the test opens it or
 * until mParallel checks are running together. Finished checks reach Sink only when the notifier
 * has set mTold and deliverUntil then calls deliverResults, so delivery happens on the test thread
 * in the order checks were submitted. FakeApplication points the CLogger at LineRecorder, which
 * lets a test see what went to the log directly rather than being kept on a check's mLines.
 */
#include "session/CAuthenticationThread.h"

#include "core/CLogger.h"
#include "session/IServerApplication.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Worker threads may log while the test thread reads lines(), so both methods take the mutex, and
// lines() returns a copy rather than a reference.
class LineRecorder : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(message.getText());
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

class FakeApplication final : public IServerApplication
{
public:
    FakeApplication() : mFramework(Poco::Logger::get("TestAuthenticationThread"))
    {
        mFramework.setChannel(mRecorder);
        mFramework.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    // Poco::Logger::get returns a logger from Poco's global registry that outlives this object, so
    // the recorder is detached here to keep later tests from logging into it.
    ~FakeApplication() { mFramework.setChannel(nullptr); }
    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return nullptr; }

    Poco::AutoPtr<LineRecorder> mRecorder{new LineRecorder};

private:
    Poco::Logger& mFramework;
    // Declared after mFramework, so it is built from a reference that the constructor initialiser
    // has already bound.
    CLogger mLogger{mFramework};
};

// Accepts a user whose password is "right", throws for the user "throw", logs each check, and
// holds every check until the test opens the gate, or `mParallel` checks have run at once.
class GateAuthenticator final : public CAuthenticator
{
public:
    GateAuthenticator(FakeApplication& app, Poco::Util::LayeredConfiguration& config)
        : CAuthenticator(app, config, "Zandrel.authenticator")
    {
    }

    // The line is logged before the gate, so even a check that ends up throwing leaves exactly one
    // line.
    void authenticate(const std::string& user, const std::string& password, const std::string&, bool& accepted,
                      std::string& userName, std::string& avatarUrl) override
    {
        getLogger().information("checking " + user);
        {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mRunning;
            mMostAtOnce = std::max(mMostAtOnce, mRunning);
            // With mParallel 3, the first two checks wait and the third sets mOpen, which wakes
            // all three; every later check passes straight through.
            mOpen = mOpen || mRunning >= mParallel;  // open for good once that many ran together
            mChanged.notify_all();
            // The wait is bounded, so a gate that never opens makes the test fail after 5 s
            // instead of hanging.
            mChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mOpen; });
            --mRunning;
        }
        // The throw happens after the lock's scope has closed, so no mutex is held while the
        // exception leaves the method.
        if (user == "throw")
            throw std::runtime_error("directory unreachable");
        accepted = password == "right";
        if (accepted)
        {
            userName = user + " shown";
            avatarUrl = user + ".x3d";
        }
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    void waitUntilRunning(int n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(5), [this, n] { return mRunning >= n; });
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    // At this default the count never opens the gate, so a test must call open().
    int mParallel = 1000;
    int mRunning = 0;
    int mMostAtOnce = 0;
};

class Sink final : public CAuthenticationThread::IResultSink
{
public:
    void onCheckDone(CAuthenticationThread::CCheck& check) override { mDone.push_back(std::move(check)); }
    std::vector<CAuthenticationThread::CCheck> mDone;
};

CAuthenticationThread::CCheck check(std::uint32_t id, const std::string& user, const std::string& password)
{
    CAuthenticationThread::CCheck c;
    c.mClientId = id;
    // A serial derived from the id, for example 3 giving 30, lets a test check that each serial
    // comes back with its own id.
    c.mSerial = id * 10;
    c.mUser = user;
    c.mPassword = password;
    return c;
}

class AuthenticationThreadTest : public ::testing::Test
{
protected:
    // Delivers as the network thread would when told, until n answers are in (or 5 s pass).
    void deliverUntil(CAuthenticationThread& thread, std::size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (mSink.mDone.size() < n && std::chrono::steady_clock::now() < deadline)
        {
            // exchange clears the flag before delivering, so a notification raised during
            // deliverResults is not lost and gets picked up on the next pass.
            if (mTold.exchange(false))
                thread.deliverResults();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    FakeApplication mApp;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig{new Poco::Util::LayeredConfiguration};
    CRefPtr<GateAuthenticator> mAuthenticator{new GateAuthenticator(mApp, *mConfig)};
    Sink mSink;
    std::atomic<bool> mTold{false};
};

TEST_F(AuthenticationThreadTest, AnswersComeBackInOrderWithTheirOwnLinesAndFailures)
{
    // A single worker runs one check at a time, so answers arrive in submit order.
    CAuthenticationThread thread(CRefPtr<CAuthenticator>(mAuthenticator.get()), 1, mApp.getLogger());
    thread.setResultSink(&mSink);
    thread.setNotifier([this] { mTold = true; });
    // Opening the gate before submitting means no check waits.
    mAuthenticator->open();
    thread.submit(check(1, "alice", "right"));
    thread.submit(check(2, "bob", "wrong"));
    thread.submit(check(3, "throw", "right"));
    deliverUntil(thread, 3);

    ASSERT_EQ(3u, mSink.mDone.size());
    const struct
    {
        std::uint32_t id;
        bool accepted;
        const char* name;
        const char* line;
        bool failed;
    } expected[] = {
        {1, true, "alice shown", "checking alice", false},
        {2, false, "", "checking bob", false},
        {3, false, "", "checking throw", true},
    };
    for (std::size_t i = 0; i < 3; ++i)
    {
        const CAuthenticationThread::CCheck& done = mSink.mDone[i];
        SCOPED_TRACE(expected[i].line);
        EXPECT_EQ(expected[i].id, done.mClientId);
        EXPECT_EQ(expected[i].id * 10, done.mSerial);
        EXPECT_EQ(expected[i].accepted, done.mAccepted);
        EXPECT_EQ(expected[i].name, done.mUserName);
        ASSERT_EQ(1u, done.mLines.size());
        EXPECT_EQ(expected[i].line, done.mLines[0].getText());
        EXPECT_EQ(expected[i].failed, static_cast<bool>(done.mFailure));
    }
    EXPECT_THROW(std::rethrow_exception(mSink.mDone[2].mFailure), std::runtime_error);
    // Kept for the network thread: nothing reached the log from the worker; each answer's block
    // is closed by deliverResults.
    for (const std::string& line : mApp.mRecorder->lines())
        EXPECT_EQ("--", line);
}

TEST_F(AuthenticationThreadTest, OneThreadNeverChecksTwiceAtOnceSeveralDo)
{
    // With mParallel equal to the thread count, the gate opens only once that many checks run
    // together. mMostAtOnce of 3 shows real overlap, and 1 shows that no two checks ran at once.
    // mOpen is reset because the previous pass left it open.
    for (const unsigned threads : {1u, 3u})
    {
        SCOPED_TRACE(threads);
        mSink.mDone.clear();
        mAuthenticator->mMostAtOnce = 0;
        mAuthenticator->mOpen = false;
        mAuthenticator->mParallel = static_cast<int>(threads);  // a check ends once this many run
        // The thread is built inside the loop, so it is destroyed before the next count is tried.
        CAuthenticationThread thread(CRefPtr<CAuthenticator>(mAuthenticator.get()), threads, mApp.getLogger());
        thread.setResultSink(&mSink);
        thread.setNotifier([this] { mTold = true; });
        for (std::uint32_t id = 1; id <= 3 * threads; ++id)
            thread.submit(check(id, "user", "right"));
        deliverUntil(thread, 3 * threads);
        EXPECT_EQ(3 * threads, mSink.mDone.size());
        EXPECT_EQ(static_cast<int>(threads), mAuthenticator->mMostAtOnce);
    }
}

TEST_F(AuthenticationThreadTest, StopWaitsForTheRunningCheckAndDropsTheOnesNotBegun)
{
    CAuthenticationThread thread(CRefPtr<CAuthenticator>(mAuthenticator.get()), 1, mApp.getLogger());
    thread.setResultSink(&mSink);
    thread.setNotifier([this] { mTold = true; });
    thread.submit(check(1, "running", "right"));
    thread.submit(check(2, "queued", "right"));
    // The first check is held at the gate, so the second is still queued when stop is called.
    mAuthenticator->waitUntilRunning(1);
    // The gate opens only after 100 ms, so stop must wait for the running check to finish.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mAuthenticator->open();
    });
    EXPECT_EQ(0u, thread.stop(std::chrono::seconds(5)));
    opener.join();
    // Nobody waits for the answer, but what the authenticator said is in the log; the check that
    // had not begun never ran.
    EXPECT_EQ(std::vector<std::string>{"checking running"}, mApp.mRecorder->lines());
    // deliverResults is never called here, so no answer reaches the sink.
    EXPECT_TRUE(mSink.mDone.empty());
}

}  // namespace
