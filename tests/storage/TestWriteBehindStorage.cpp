// The write-behind stage in front of a back end that can be held up, lose its connection, stay
// unreachable and throw.

#include "storage/CWriteBehindStorage.h"

#include "tests/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace storagetest;

namespace
{

using tStoreResult = CStorageBackEnd::tStoreResult;
using namespace std::chrono_literals;

// Reads the first four bytes of the value as an int32_t, since the fake is only given SFInt32
// values here; memcpy avoids reading the byte vector through a misaligned pointer.
int32_t intOf(const CFieldValue& value)
{
    int32_t number = 0;
    std::memcpy(&number, value.mBytes.data(), sizeof number);
    return number;
}

// Records "Stream.variable=n" per store of an SFInt32 value; every switch is set by the test.
class CFakeBackEnd : public CStorageBackEnd
{
public:
    CFakeBackEnd() : CStorageBackEnd("Default", nullptr) {}

    // Nothing to load: every stage in these tests starts from an empty back end.
    void loadState(StoredState&) override {}

    // Counts the store as begun and wakes waitUntil before anything else, so a test can see a
    // store is under way even while it is held. It then waits out a hold and the delay, and only
    // then decides the outcome: "broken" throws, a disconnected back end reports ConnectionLost, a
    // failing variable returns its configured result and reason, and anything else is recorded and
    // reported Stored. Switches set during the wait therefore still apply to it.
    tStoreResult storeValue(const std::string& stream, const std::string& variable, const CFieldValue& value,
                            std::string& reason) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mStoresBegun;
        ++mStoresOf[variable];
        mChanged.notify_all();
        // The wait releases mMutex, which hold(false) must take in order to end the hold.
        mChanged.wait(lock, [this] { return !mHeld; });
        if (mDelay.count() > 0)
        {
            // The lock is dropped for the delay so that waitUntil, written and the switches are
            // not blocked for its whole length.
            lock.unlock();
            std::this_thread::sleep_for(mDelay);
            lock.lock();
        }
        // Checked before the connection, so "broken" throws even while the back end is
        // disconnected.
        if (variable == "broken")
            throw std::runtime_error("cannot store");
        if (!mConnected)
            return tStoreResult::ConnectionLost;
        const auto failing = mFailing.find(variable);
        if (failing != mFailing.end())
        {
            // A back end that logs its failure itself gives no reason.
            if (failing->second.second.empty())
                mLogger->warning("Cannot store " + variable + " of " + stream + ": too long.");
            // Set even when empty, so the stage gets an empty reason from a back end that logged
            // its failure with the warning above.
            reason = failing->second.second;
            return failing->second.first;
        }
        mWritten.push_back(stream + "." + variable + "=" + std::to_string(intOf(value)));
        return tStoreResult::Stored;
    }

    // Records how many changes arrived together before handing them to the base class; the batch
    // test compares these sizes with {1, 5}. The lock is released first, so anything the base
    // class then calls in this object can take mMutex again.
    void storeValues(std::vector<CChange>& changes, const tFailedForGood& failedForGood) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBatches.push_back(changes.size());
        }
        CStorageBackEnd::storeValues(changes, failedForGood);
    }

    // Each call counts an attempt and wakes waitUntil; the connection comes back only if the back
    // end was made reachable. The reason is always "refused", and the reconnect log line ends with
    // it.
    bool reconnect(std::string& reason) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAttempts;
        mChanged.notify_all();
        mConnected = mReachable;
        reason = "refused";
        return mConnected;
    }

    // Each store takes this long.
    void slow(std::chrono::milliseconds delay) { change([&] { mDelay = delay; }); }
    // Each store waits while held.
    void hold(bool held) { change([&] { mHeld = held; }); }
    // Unconnected, stores fail as lost until a reconnect finds the back end reachable.
    void setConnected(bool connected) { change([&] { mConnected = mReachable = connected; }); }
    // Sets only what the next reconnect will find. mConnected stays false until the stage calls
    // reconnect, so stores keep reporting ConnectionLost until then.
    void setReachable(bool reachable) { change([&] { mReachable = reachable; }); }
    // Stores of the variable fail so, with the reason, until told otherwise.
    void fail(const std::string& variable, tStoreResult result, const std::string& reason)
    {
        // Replaces any earlier setting for the variable, in every stream.
        change([&] { mFailing[variable] = {result, reason}; });
    }
    // Later stores of the variable take the normal path again.
    void heal(const std::string& variable) { change([&] { mFailing.erase(variable); }); }

    // Waits until the condition holds (false after the time-out).
    bool waitUntil(const std::function<bool(const CFakeBackEnd&)>& condition)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition runs with mMutex held, so it may read the public counters directly. Every
        // change of state notifies, and the ten-second time-out lets an ASSERT fail instead of
        // hanging.
        return mChanged.wait_for(lock, 10s, [&] { return condition(*this); });
    }
    std::vector<std::string> written()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A copy taken under the lock, so it can be compared while stores go on.
        return mWritten;
    }

    // Read through waitUntil or once the stage has drained.
    int mStoresBegun = 0;
    // Stores begun per variable name, whatever the stream, retries included.
    std::map<std::string, int> mStoresOf;
    // Calls of reconnect, whether they succeeded or not.
    int mAttempts = 0;
    // Successful stores, in the order they completed.
    std::vector<std::string> mWritten;
    // The number of changes of each batch.
    std::vector<std::size_t> mBatches;

private:
    // Applies a switch under the lock and wakes both a held store and any waitUntil, so a new
    // setting takes effect at once.
    void change(const std::function<void()>& action)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        action();
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    // While true, every storeValue blocks right after counting itself as begun.
    bool mHeld = false;
    std::chrono::milliseconds mDelay{0};
    // Whether stores currently get through; reconnect copies mReachable into it.
    bool mConnected = true;
    bool mReachable = true;
    // Variable name to the result and reason its stores return.
    std::map<std::string, std::pair<tStoreResult, std::string>> mFailing;
};

class WriteBehindStorageTest : public ::testing::Test
{
protected:
    // The fixture keeps the back end so each test can still steer and inspect it after handing it
    // to a stage.
    WriteBehindStorageTest() : mBackEnd(new CFakeBackEnd) {}

    // Prints the recorded log only when the test has failed, as it holds the stage's own account
    // of what happened.
    void TearDown() override
    {
        if (HasFailure())
            for (const std::string& line : mLog.lines())
                std::cerr << "log: " << line << "\n";
    }

    // Short pauses for the tests; a failed attempt is logged at most once an hour.
    CRefPtr<CWriteBehindStorage> stage(std::size_t batchLimit = 2000)
    {
        CWriteBehindStorage::Timing timing;
        timing.mBatchLimit = batchLimit;
        timing.mProgressInterval = 100ms;
        timing.mFirstRetry = 5ms;
        timing.mLongestRetry = 20ms;
        timing.mLongestStoreRetry = 20ms;
        timing.mRetryLogInterval = 1h;
        return CRefPtr<CWriteBehindStorage>(new CWriteBehindStorage(mBackEnd, mLog.framework(), timing));
    }

    // Polls every 10 ms up to 1000 times, about ten seconds, for conditions nothing signals, such
    // as lines in the log.
    static bool waitFor(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 1000; ++i)
        {
            if (condition())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // True once the log holds a line equal to this one, not merely starting with it.
    bool waitForLine(const std::string& line)
    {
        return waitFor([&] {
            const std::vector<std::string> lines = mLog.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    // Hands the stage an SFInt32 state variable named by stream and name; each call is one change.
    static void store(CStateStorage& target, const std::string& stream, const std::string& name, int32_t value)
    {
        CRefPtr<CStateVar> v = variable(stream, name, sfInt32(value));
        target.storeVariable(v.get());
    }

    // Recorded lines take the form of a level letter, a space and the text. Every block the stage
    // logs ends with an "I --" line, which the tests count to know a block is complete.
    CRecordingLogger mLog;
    CRefPtr<CFakeBackEnd> mBackEnd;
};

// While the first store of a is held, 3000 changes arrive without waiting. Each variable keeps
// only its newest value and the place where it first waited, so b comes before c, and a comes last
// because its first value was already taken. Four stores begin in all: the held one plus one per
// variable.
TEST_F(WriteBehindStorageTest, WaitingChangesCoalesceToTheNewestValueInTheOrderTheyFirstWaited)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->hold(true);
    store(*s, "Box", "a", 0);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mStoresBegun == 1; }));

    // The back end is held up: none of these waits for it.
    for (int32_t n = 1; n <= 1000; ++n)
    {
        store(*s, "Box", "b", n);
        store(*s, "Lamp", "c", n);
        store(*s, "Box", "a", n);
    }
    mBackEnd->hold(false);
    // Runs after the hold is released; it writes the three waiting changes and leaves nothing
    // unstored.
    const CWriteBehindStorage::DrainResult result = s->drain();

    EXPECT_EQ((std::vector<std::string>{"Box.a=0", "Box.b=1000", "Lamp.c=1000", "Box.a=1000"}), mBackEnd->written());
    EXPECT_EQ(0u, result.mNotStored);
    EXPECT_EQ(4, mBackEnd->mStoresBegun);
}

// What waited while the back end was busy goes in one batch. Each change's failure is a block
// of its own, and takes no other change with it; a lost connection gives back the rest.
TEST_F(WriteBehindStorageTest, WhatWaitsGoesInOneBatchAndItsFailuresAreSplitOff)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->fail("refused", tStoreResult::Failed, "never");
    mBackEnd->fail("late", tStoreResult::NotStored, "No space left on device");
    mBackEnd->hold(true);
    store(*s, "Box", "first", 0);
    // Waits until the first store has begun, so that the five changes after it all wait behind it.
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mStoresBegun == 1; }));
    for (const char* name : {"a", "refused", "b", "late", "c"})
        store(*s, "Box", name, 1);
    mBackEnd->hold(false);
    // Four successes: first, a, b and c. Neither refused nor late holds up the others.
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mWritten.size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"Box.first=0", "Box.a=1", "Box.b=1", "Box.c=1"}), mBackEnd->written());
    // The first store went alone and the five that waited went together. Only the first two
    // batches are checked, because late's retries add more.
    EXPECT_EQ((std::vector<std::size_t>{1, 5}), std::vector<std::size_t>(mBackEnd->mBatches.begin(),
                                                                         mBackEnd->mBatches.begin() + 2));
    // A Failed change is logged as the back end's own warning; a NotStored one is logged with the
    // count still waiting and the next attempt. Each is followed by its own "I --".
    ASSERT_TRUE(waitFor([&] { return mLog.lines().size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{
                  "W Cannot store refused of Box: never.",
                  "I --",
                  "W Zandrel Server: Cannot store late of Box: No space left on device. 1 changes wait; next "
                  "attempt in 0.0 s.",
                  "I --",
              }),
              mLog.lines());

    // The connection goes in the middle of a batch: what was stored stays, the rest waits whole.
    mBackEnd->heal("late");
    // Once late is healed, its retry succeeds and makes a fifth write.
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mWritten.size() == 5; }));
    mBackEnd->hold(true);
    store(*s, "Lamp", "x", 0);
    // x is now in flight and held, so d, e and f wait behind it as one batch.
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mStoresOf.count("x") == 1; }));
    for (const char* name : {"d", "e", "f"})
        store(*s, "Lamp", name, 2);
    // Set while x is held, so it decides e's result when the batch reaches it.
    mBackEnd->fail("e", tStoreResult::ConnectionLost, "gone");
    mBackEnd->hold(false);
    // e's lost connection made the stage call reconnect; healing e afterwards lets its retry
    // succeed.
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 1; }));
    mBackEnd->heal("e");
    s->drain();
    const std::vector<std::string> written = mBackEnd->written();
    EXPECT_EQ((std::vector<std::string>{"Lamp.x=0", "Lamp.d=2", "Lamp.e=2", "Lamp.f=2"}),
              std::vector<std::string>(written.end() - 4, written.end()));
    // d was stored before the connection went and is not sent again. f sat behind e, so it is sent
    // only once the connection is back, and also exactly once.
    EXPECT_EQ(1, mBackEnd->mStoresOf["d"]);
    EXPECT_EQ(1, mBackEnd->mStoresOf["f"]);
}

TEST_F(WriteBehindStorageTest, DrainWritesWhatWaitsAndCountsWhatFailed)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->fail("refused", tStoreResult::Failed, "never");
    mBackEnd->hold(true);
    store(*s, "Box", "a", 1);
    store(*s, "Box", "refused", 2);
    store(*s, "Box", "b", 3);
    // The drain blocks while the back end is held, so it runs on another thread. The test waits
    // for its opening line, which counts all three changes, before releasing the hold.
    auto drained = std::async(std::launch::async, [&] { return s->drain(); });
    ASSERT_TRUE(waitForLine("I Zandrel Server: Storing 3 waiting changes before shutting down..."));
    mBackEnd->hold(false);
    const CWriteBehindStorage::DrainResult result = drained.get();

    // The change that can never be stored is not reported as nothing.
    EXPECT_EQ((std::vector<std::string>{"Box.a=1", "Box.b=3"}), mBackEnd->written());
    // Two stored and one failed, with none left unstored; the closing line is an error because of
    // the failure.
    EXPECT_EQ(2u, result.mStored);
    EXPECT_EQ(0u, result.mNotStored);
    EXPECT_EQ(1u, result.mFailed);
    EXPECT_EQ((std::vector<std::string>{
                  "I Zandrel Server: Storing 3 waiting changes before shutting down...",
                  "I --",
                  "W Cannot store refused of Box: never.",
                  "I --",
                  "E Zandrel Server: Gave up storing at shutdown: 2 changes stored, 0 changes not stored, 1 changes "
                  "failed.",
                  "I --",
              }),
              mLog.lines());
}

TEST_F(WriteBehindStorageTest, AChangeThatCanNeverBeStoredIsLoggedOnceAndDropped)
{
    struct Case
    {
        const char* variable;
        const char* reason;  // empty: the back end logs it
        const char* line;
    };
    // Two kinds of permanent failure: one whose reason the stage logs, and one where the back end
    // logs its own warning and returns an empty reason. Both rounds share the back end and the
    // log, so each counts from what was already there.
    for (const Case& c : {Case{"refused", "its type has no stored form",
                               "W Cannot store refused of Box: its type has no stored form."},
                          Case{"long", "", "W Cannot store long of Box: too long."}})
    {
        SCOPED_TRACE(c.variable);
        const std::size_t linesBefore = mLog.lines().size();
        const std::size_t writtenBefore = mBackEnd->written().size();
        // A fresh stage per round. b is stored and its write awaited before the failing change is
        // sent.
        CRefPtr<CWriteBehindStorage> s = stage();
        mBackEnd->fail(c.variable, tStoreResult::Failed, c.reason);
        store(*s, "Box", "b", 2);
        ASSERT_TRUE(mBackEnd->waitUntil(
            [writtenBefore](const CFakeBackEnd& b) { return b.mWritten.size() == writtenBefore + 1; }));
        store(*s, "Box", c.variable, 1);
        // The block is written once the store is done with; then long enough for a retry, were
        // there one.
        ASSERT_TRUE(waitFor([&] { return mLog.lines().size() == linesBefore + 2; }));
        // Longer than the longest retry pause of 20 ms, so a retry would show up as a second
        // store.
        std::this_thread::sleep_for(100ms);
        const CWriteBehindStorage::DrainResult result = s->drain();

        // Exactly one attempt: a Failed result is not retried.
        EXPECT_EQ(1, mBackEnd->mStoresOf[c.variable]);
        EXPECT_EQ("Box.b=2", mBackEnd->written().back());
        EXPECT_EQ(0u, result.mFailed);  // before the drain
        const std::vector<std::string> lines = mLog.lines();
        EXPECT_EQ((std::vector<std::string>{c.line, "I --"}),
                  std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()));
    }
}

TEST_F(WriteBehindStorageTest, AChangeNotStoredWaitsWithItsNewestValueWhileTheOthersAreWritten)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->fail("a", tStoreResult::NotStored, "No space left on device");
    store(*s, "Box", "a", 1);
    // This "I --" closes the warning for a's first failure, so a=2 arrives while a waits for its
    // retry.
    ASSERT_TRUE(waitForLine("I --"));
    store(*s, "Box", "a", 2);
    store(*s, "Lamp", "c", 1);
    // a keeps being retried, now with the value 2, while c, which came later, is written.
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mStoresOf.at("a") >= 4; }));
    EXPECT_EQ((std::vector<std::string>{"Lamp.c=1"}), mBackEnd->written());

    mBackEnd->heal("a");
    // The block that ends the run of failures is written once the store is done with.
    ASSERT_TRUE(waitFor([&] { return mLog.lines().size() == 4; }));
    const CWriteBehindStorage::DrainResult result = s->drain();

    // After healing, a is written once, with its newest value.
    EXPECT_EQ((std::vector<std::string>{"Lamp.c=1", "Box.a=2"}), mBackEnd->written());
    EXPECT_EQ(0u, result.mNotStored);
    // Once when the run of failures begins (the log interval is long), once when it ends.
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_EQ(4u, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(0u, lines[0].rfind("W Zandrel Server: Cannot store a of Box: No space left on device. 1 changes wait; "
                                 "next attempt in ",
                                 0))
        << lines[0];
    EXPECT_EQ("I --", lines[1]);
    EXPECT_EQ(0u, lines[2].rfind("I Zandrel Server: The state storage stores changes again after ", 0)) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(" failed attempts; 1 changes waited.")) << lines[2];
    EXPECT_EQ("I --", lines[3]);
}

TEST_F(WriteBehindStorageTest, ThrowingStoresAreRetriedAndDrainGivesUpOnThemWithACount)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    store(*s, "Box", "broken", 1);
    store(*s, "Box", "a", 1);
    ASSERT_TRUE(mBackEnd->waitUntil(
        [](const CFakeBackEnd& b) { return b.mStoresOf.count("broken") && b.mStoresOf.at("broken") >= 3; }));

    // With a 100 ms limit and a store that keeps throwing, the drain gives up, and broken counts
    // as not stored rather than failed.
    const CWriteBehindStorage::DrainResult result = s->drain(100ms);
    EXPECT_EQ(0u, result.mStored);
    EXPECT_EQ(1u, result.mNotStored);
    EXPECT_EQ(0u, result.mFailed);
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_GE(lines.size(), 3u);
    // The first line carries the exception's message as the reason.
    EXPECT_EQ(0u, lines[0].rfind("W Zandrel Server: Cannot store broken of Box: cannot store. 1 changes wait; ", 0))
        << lines[0];
    EXPECT_EQ("E Zandrel Server: Gave up storing at shutdown: 0 changes stored, 1 changes not stored, 0 changes "
              "failed.",
              lines[lines.size() - 2]);
    EXPECT_EQ("I --", lines.back());
}

TEST_F(WriteBehindStorageTest, ALostConnectionKeepsEveryVariableAndWritesWhatWaitedFirstWhenBack)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    // Both flags are off, so stores report ConnectionLost and reconnects fail until setReachable.
    mBackEnd->setConnected(false);
    store(*s, "Box", "a", 1);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 1; }));
    // a=2 replaces the waiting a=1, and c joins the queue while the stage retries.
    store(*s, "Box", "a", 2);
    store(*s, "Lamp", "c", 1);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 4; }));

    mBackEnd->setReachable(true);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mWritten.size() == 2; }));
    s->drain();

    // Only the newest a is written, and before c, in the order the variables first waited.
    EXPECT_EQ((std::vector<std::string>{"Box.a=2", "Lamp.c=1"}), mBackEnd->written());
    // Then perhaps the drain's lines, should the last store still have been under way. Each
    // line is a block of its own.
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_GE(lines.size(), 6u);
    // The loss line counts one waiting change, because only a had been stored at that point.
    EXPECT_EQ("E Zandrel Server: Lost the connection to the state storage; 1 changes wait for it.", lines[0]);
    EXPECT_EQ("I --", lines[1]);
    // Later failed attempts within the log interval leave no line.
    EXPECT_EQ(0u, lines[2].rfind("W Zandrel Server: Cannot reconnect to the state storage (attempt 1, next in ", 0))
        << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("): refused")) << lines[2];
    EXPECT_EQ("I --", lines[3]);
    EXPECT_EQ(0u, lines[4].rfind("I Zandrel Server: The state storage is connected again after ", 0)) << lines[4];
    // The reconnect line counts the two changes that waited, a and c.
    EXPECT_NE(std::string::npos, lines[4].find(" attempts; writing the 2 changes that waited.")) << lines[4];
    EXPECT_EQ("I --", lines[5]);
}

TEST_F(WriteBehindStorageTest, DrainGivesUpOnABackEndThatStaysUnreachable)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->setConnected(false);
    store(*s, "Box", "a", 1);
    store(*s, "Box", "b", 1);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 1; }));

    // The back end never answers, so the drain stops at its 100 ms limit with both changes not
    // stored and nothing written.
    const CWriteBehindStorage::DrainResult result = s->drain(100ms);
    EXPECT_EQ(0u, result.mStored);
    EXPECT_EQ(2u, result.mNotStored);
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("E Zandrel Server: Gave up storing at shutdown: 0 changes stored, 2 changes not stored, 0 changes "
              "failed.",
              lines[lines.size() - 2]);
    EXPECT_TRUE(mBackEnd->written().empty());
}

// A drain goes on for as long as the back end answers, however long that takes, and says how
// far it got; the limit counts only while nothing answers.
TEST_F(WriteBehindStorageTest, TheLimitCountsOnlyWhileTheBackEndDoesNotAnswer)
{
    // Batch limit 1 and 30 ms per store. Twelve stores take about 360 ms, well over the 100 ms
    // limit, yet each answers within it, so the drain finishes all of them and logs its progress
    // along the way.
    CRefPtr<CWriteBehindStorage> s = stage(1);
    mBackEnd->slow(30ms);
    for (int i = 0; i < 12; ++i)
        store(*s, "Box", "v" + std::to_string(i), i);
    const CWriteBehindStorage::DrainResult result = s->drain(100ms);
    EXPECT_EQ(12u, mBackEnd->written().size());
    EXPECT_EQ(0u, result.mNotStored);
    const std::vector<std::string> lines = mLog.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("I Zandrel Server: Storing at shutdown: ", 0) == 0 && line.find(" changes wait.") != std::string::npos;
    }));
    // The line before the final "I --" reports all twelve.
    EXPECT_EQ("I Zandrel Server:   ... done, 12 changes stored.", lines[lines.size() - 2]);
}

// A second termination request: the drain gives up at once, whatever its limit, before or
// while it waits.
TEST_F(WriteBehindStorageTest, AnAbandonedDrainGivesUpAtOnceWithItsCounts)
{
    // Each round abandons the drain, either before it starts or while it waits on an unreachable
    // back end with an hour's limit.
    for (const bool before : {true, false})
    {
        SCOPED_TRACE(before ? "abandoned before the drain" : "abandoned during the drain");
        CRefPtr<CWriteBehindStorage> s = stage();
        mBackEnd->setConnected(false);
        store(*s, "Box", "a", 1);
        store(*s, "Box", "b", 1);
        ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 1; }));
        if (before)
            s->abandon();
        // The drain blocks on the unreachable back end, so it runs on another thread.
        auto drained = std::async(std::launch::async, [&] { return s->drain(1h); });
        if (!before)
        {
            // After 50 ms the drain is still waiting, since its hour's limit is far off; only
            // abandon can end it.
            EXPECT_EQ(std::future_status::timeout, drained.wait_for(50ms));
            s->abandon();
        }
        // The drain returns within five seconds of abandon, with both changes not stored.
        ASSERT_EQ(std::future_status::ready, drained.wait_for(5s));
        EXPECT_EQ(2u, drained.get().mNotStored);
        const std::vector<std::string> lines = mLog.lines();
        EXPECT_EQ("E Zandrel Server: Gave up storing at shutdown: 0 changes stored, 2 changes not stored, 0 changes "
                  "failed.",
                  lines[lines.size() - 2]);
        // Restores the back end before the next round, which disconnects it again.
        mBackEnd->setConnected(true);
    }
}

}  // namespace
