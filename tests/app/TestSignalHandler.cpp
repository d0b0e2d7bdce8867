// The signal thread's hooks and termination requests, with real signals sent to this process.
// Its own test program: the handler blocks the signals in the thread that makes it, which must be
// the only thread then.

#include "app/CSignalHandler.h"
#include "core/CLogger.h"
#include "core/CReopenableFileChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// Keeps the texts logged to it.
class CCollectingChannel : public Poco::Channel
{
public:
    // Notifies under the lock after each text, so a waiter's predicate sees the new text when it
    // wakes.
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTexts.push_back(message.getText());
        mChanged.notify_all();
    }

    // Waits until the text was logged `times` times; false after a time-out.
    bool waitFor(const std::string& text, std::size_t times = 1)
    {
        // The predicate runs with mMutex held, which count relies on. If the text has not been
        // logged enough times after 10 seconds, the result is false.
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return count(text) >= times; });
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTexts.clear();
    }

    // Returns a copy taken under the lock, so the signal thread may keep logging while the test
    // reads it.
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTexts;
    }

private:
    std::size_t count(const std::string& text) const
    {
        return static_cast<std::size_t>(std::count(mTexts.begin(), mTexts.end(), text));
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mTexts;
};

// Routes the logger named SignalHandlerTest to a fresh collecting channel for each test. The tests
// wait for the "--" line that ends each block the handler writes.
class SignalHandlerTest : public ::testing::Test
{
protected:
    SignalHandlerTest() : mLogger(Poco::Logger::get("SignalHandlerTest"))
    {
        mLogger.setChannel(mChannel);
        mLogger.setLevel(Poco::Message::PRIO_INFORMATION);
    }

    // Sends the signal to this very process, where the handler's thread receives it.
    void send(int signalNumber) { ASSERT_EQ(0, kill(getpid(), signalNumber)); }

    Poco::AutoPtr<CCollectingChannel> mChannel{new CCollectingChannel};
    Poco::Logger& mLogger;
};

// Sends SIGUSR2, which only logs that it was ignored, then SIGHUP to run the reload hooks. It then
// ends one registration and checks that its hook is skipped.
TEST_F(SignalHandlerTest, ReloadHooksRunInOrderPastAFailingOneUntilTheirRegistrationEnds)
{
    CSignalHandler handler(mLogger);
    std::vector<std::string> ran;  // written on the signal thread, read after its lines came
    auto first = handler.addReloadHook("first", [&](CLogger& log) {
        ran.push_back("first");
        log.information("first reloaded");
    });
    auto failing = handler.addReloadHook("password file", [&](CLogger&) {
        ran.push_back("failing");
        throw std::runtime_error("cannot read it");
    });
    auto last = handler.addReloadHook("last", [&](CLogger&) { ran.push_back("last"); });
    // A termination-again hook is registered too, yet neither SIGUSR2 nor SIGHUP runs it: "again"
    // never shows up in ran.
    auto again = handler.addTerminationAgainHook("drain", [&] { ran.push_back("again"); });
    send(SIGUSR2);
    ASSERT_TRUE(mChannel->waitFor("--"));
    EXPECT_EQ((std::vector<std::string>{"Zandrel Server: SIGUSR2 received and ignored.", "--"}), mChannel->texts());
    // Cleared so that the next check sees only the SIGHUP block.
    mChannel->clear();

    // No log file channel is set up here, hence 0 files reopened. The hooks then run in the order
    // they were added, and the failing one is reported by its name and its exception's text.
    send(SIGHUP);
    ASSERT_TRUE(mChannel->waitFor("--"));
    EXPECT_EQ((std::vector<std::string>{"first", "failing", "last"}), ran);
    EXPECT_EQ((std::vector<std::string>{"Zandrel Server: SIGHUP received, 0 log files reopened.", "first reloaded",
                                        "Zandrel Server: Reloading the password file failed: cannot read it", "--"}),
              mChannel->texts());

    // Once a registration is gone its hook no longer runs; SIGUSR1 only reopens.
    failing = CSignalHandler::CRegistration();
    // After the clear, the SIGHUP block holds four lines at indices 0 to 3, so the SIGUSR1 line is
    // at index 4. The counts 2 and 3 wait for the second and third separators.
    send(SIGUSR1);
    ASSERT_TRUE(mChannel->waitFor("--", 2));
    send(SIGHUP);
    ASSERT_TRUE(mChannel->waitFor("--", 3));
    EXPECT_EQ("Zandrel Server: SIGUSR1 received, 0 log files reopened.", mChannel->texts()[4]);
    EXPECT_EQ((std::vector<std::string>{"first", "failing", "last", "first", "last"}), ran);
}

TEST_F(SignalHandlerTest, FirstTerminationRequestEndsTheWaitAndLaterOnesRunTheirHooks)
{
    CSignalHandler handler(mLogger);
    int again = 0;
    auto hook = handler.addTerminationAgainHook("storage drain", [&] { ++again; });
    auto failing = handler.addTerminationAgainHook("other wait", [] { throw std::runtime_error("stuck"); });
    auto reload = handler.addReloadHook("reload", [&](CLogger&) { ADD_FAILURE() << "reloaded"; });
    // From here on, a termination request ends waitForTermination instead of ending the process as
    // in the start-up test below.
    handler.beginServing();

    send(SIGTERM);
    EXPECT_EQ(SIGTERM, handler.waitForTermination());
    EXPECT_EQ(0, again);
    // Each later request logs its own block and runs the termination-again hooks. The throwing
    // hook is logged without ending the block, so again reaches 2 after two requests.
    send(SIGINT);
    ASSERT_TRUE(mChannel->waitFor("--"));
    send(SIGTERM);
    ASSERT_TRUE(mChannel->waitFor("--", 2));
    const std::string failed = "Zandrel Server: Giving up the other wait at once failed: stuck";
    EXPECT_EQ((std::vector<std::string>{"Zandrel Server: SIGINT received while shutting down.", failed, "--",
                                        "Zandrel Server: SIGTERM received while shutting down.", failed, "--"}),
              mChannel->texts());
    EXPECT_EQ(2, again);
}

// A request before the server serves ends the process the way the signal itself would.
TEST_F(SignalHandlerTest, TerminationDuringStartUpEndsTheProcessBySignal)
{
    // EXPECT_EXIT runs the block in a child process. The signal comes before beginServing, so it
    // must kill the child, and the sleep gives it time to do so.
    EXPECT_EXIT(
        {
            CSignalHandler handler(mLogger);
            kill(getpid(), SIGTERM);
            sleep(10);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// Only keys under logging. that end in .class and hold FileChannel become the reopenable class. A
// path with the same value and keys outside logging. stay as they are.
TEST(MakeLogFilesReopenable, EveryFileChannelClassOfTheLoggingKeysAndNothingElse)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    config->setString("logging.channels.file.class", "FileChannel");
    config->setString("logging.channels.file.path", "FileChannel");
    config->setString("logging.channels.console.class", "ConsoleChannel");
    config->setString("logging.loggers.app.channel.class", "FileChannel");
    config->setString("Zandrel.class", "FileChannel");
    CSignalHandler::makeLogFilesReopenable(*config);
    EXPECT_EQ(CReopenableFileChannel::kClassName, config->getString("logging.channels.file.class"));
    EXPECT_EQ(CReopenableFileChannel::kClassName, config->getString("logging.loggers.app.channel.class"));
    EXPECT_EQ("FileChannel", config->getString("logging.channels.file.path"));
    EXPECT_EQ("ConsoleChannel", config->getString("logging.channels.console.class"));
    EXPECT_EQ("FileChannel", config->getString("Zandrel.class"));
}

}  // namespace
