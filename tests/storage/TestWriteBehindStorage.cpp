// The write-behind stage in front of a back end that can be held up, lose its connection, stay
// unreachable and throw.

#include "storage/CWriteBehindStorage.h"

#include "tests/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace storagetest;

namespace
{

using tStoreResult = CStorageBackEnd::tStoreResult;
using namespace std::chrono_literals;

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

    void loadState(StoredState&) override {}

    tStoreResult storeValue(const std::string& stream, const std::string& variable,
                            const CFieldValue& value) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mStoresBegun;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mHeld; });
        if (variable == "broken")
            throw std::runtime_error("cannot store");
        if (!mConnected)
            return tStoreResult::ConnectionLost;
        mWritten.push_back(stream + "." + variable + "=" + std::to_string(intOf(value)));
        return tStoreResult::Stored;
    }

    bool reconnect(std::string& reason) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAttempts;
        mChanged.notify_all();
        mConnected = mReachable;
        reason = "refused";
        return mConnected;
    }

    // Each store waits while held.
    void hold(bool held) { change([&] { mHeld = held; }); }
    // Unconnected, stores fail as lost until a reconnect finds the back end reachable.
    void setConnected(bool connected) { change([&] { mConnected = mReachable = connected; }); }
    void setReachable(bool reachable) { change([&] { mReachable = reachable; }); }

    // Waits until the condition holds (false after the time-out).
    bool waitUntil(const std::function<bool(const CFakeBackEnd&)>& condition)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 10s, [&] { return condition(*this); });
    }
    std::vector<std::string> written()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWritten;
    }

    // Read through waitUntil or once the stage has drained.
    int mStoresBegun = 0;
    int mAttempts = 0;
    std::vector<std::string> mWritten;

private:
    void change(const std::function<void()>& action)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        action();
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
    bool mConnected = true;
    bool mReachable = true;
};

class WriteBehindStorageTest : public ::testing::Test
{
protected:
    WriteBehindStorageTest() : mBackEnd(new CFakeBackEnd) {}

    void TearDown() override
    {
        if (HasFailure())
            for (const std::string& line : mLog.lines())
                std::cerr << "log: " << line << "\n";
    }

    // Short pauses for the tests; a failed attempt is logged at most once an hour.
    CRefPtr<CWriteBehindStorage> stage()
    {
        CWriteBehindStorage::Timing timing;
        timing.mFirstRetry = 5ms;
        timing.mLongestRetry = 20ms;
        timing.mRetryLogInterval = 1h;
        return CRefPtr<CWriteBehindStorage>(new CWriteBehindStorage(mBackEnd, mLog.framework(), timing));
    }

    bool waitForLine(const std::string& line)
    {
        for (int i = 0; i < 1000; ++i)
        {
            const std::vector<std::string> lines = mLog.lines();
            if (std::find(lines.begin(), lines.end(), line) != lines.end())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static void store(CStateStorage& target, const std::string& stream, const std::string& name, int32_t value)
    {
        CRefPtr<CStateVar> v = variable(stream, name, sfInt32(value));
        target.storeVariable(v.get());
    }

    CRecordingLogger mLog;
    CRefPtr<CFakeBackEnd> mBackEnd;
};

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
    const CWriteBehindStorage::DrainResult result = s->drain();

    EXPECT_EQ((std::vector<std::string>{"Box.a=0", "Box.b=1000", "Lamp.c=1000", "Box.a=1000"}), mBackEnd->written());
    EXPECT_EQ(0u, result.mNotStored);
    EXPECT_EQ(4, mBackEnd->mStoresBegun);
}

TEST_F(WriteBehindStorageTest, DrainWritesWhatWaitsAndLogsHowMany)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->hold(true);
    store(*s, "Box", "a", 1);
    store(*s, "Box", "broken", 2);
    store(*s, "Box", "b", 3);
    auto drained = std::async(std::launch::async, [&] { return s->drain(); });
    ASSERT_TRUE(waitForLine("I Zandrel Server: Storing 3 waiting changes before shutting down..."));
    mBackEnd->hold(false);
    const CWriteBehindStorage::DrainResult result = drained.get();

    // A store that throws is dropped without a line, and the next one goes on.
    EXPECT_EQ((std::vector<std::string>{"Box.a=1", "Box.b=3"}), mBackEnd->written());
    EXPECT_EQ(2u, result.mStored);
    EXPECT_EQ(0u, result.mNotStored);
    EXPECT_EQ((std::vector<std::string>{"I Zandrel Server: Storing 3 waiting changes before shutting down...",
                                        "I Zandrel Server:   ... done, 2 changes stored."}),
              mLog.lines());
}

TEST_F(WriteBehindStorageTest, ALostConnectionKeepsEveryVariableAndWritesWhatWaitedFirstWhenBack)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->setConnected(false);
    store(*s, "Box", "a", 1);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 1; }));
    store(*s, "Box", "a", 2);
    store(*s, "Lamp", "c", 1);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 4; }));

    mBackEnd->setReachable(true);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mWritten.size() == 2; }));
    s->drain();

    EXPECT_EQ((std::vector<std::string>{"Box.a=2", "Lamp.c=1"}), mBackEnd->written());
    // Then perhaps the drain's lines, should the last store still have been under way.
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("E Zandrel Server: Lost the connection to the state storage; 1 changes wait for it.", lines[0]);
    // Later failed attempts within the log interval leave no line.
    EXPECT_EQ(0u, lines[1].rfind("W Zandrel Server: Cannot reconnect to the state storage (attempt 1, next in ", 0))
        << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("): refused")) << lines[1];
    EXPECT_EQ(0u, lines[2].rfind("I Zandrel Server: The state storage is connected again after ", 0)) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(" attempts; writing the 2 changes that waited.")) << lines[2];
}

TEST_F(WriteBehindStorageTest, DrainGivesUpOnABackEndThatStaysUnreachable)
{
    CRefPtr<CWriteBehindStorage> s = stage();
    mBackEnd->setConnected(false);
    store(*s, "Box", "a", 1);
    store(*s, "Box", "b", 1);
    ASSERT_TRUE(mBackEnd->waitUntil([](const CFakeBackEnd& b) { return b.mAttempts >= 1; }));

    const CWriteBehindStorage::DrainResult result = s->drain(100ms);
    EXPECT_EQ(0u, result.mStored);
    EXPECT_EQ(2u, result.mNotStored);
    EXPECT_EQ("E Zandrel Server: Gave up storing at shutdown: 0 changes stored, 2 changes not stored.",
              mLog.lines().back());
    EXPECT_TRUE(mBackEnd->written().empty());
}

}  // namespace
