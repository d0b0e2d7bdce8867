// The logger's "logged since separator" flag, its per-priority calls and the separator guard.

#include "core/CLogger.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace
{

class CRecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        if (mFail)
            throw std::runtime_error("channel failed");
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.push_back(message);
    }

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> result;
        for (const Poco::Message& message : mMessages)
            result.push_back(message.getText());
        return result;
    }

    // Lines may come from two threads.
    mutable std::mutex mMutex;

    std::vector<Poco::Message> mMessages;
    bool mFail = false;
};

class LoggerTest : public ::testing::Test
{
protected:
    LoggerTest() : mPocoLogger(Poco::Logger::get("zandrel.logger.test")), mChannel(new CRecordingChannel)
    {
        mPocoLogger.setChannel(mChannel);
        mPocoLogger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~LoggerTest() override { mPocoLogger.setChannel(nullptr); }

    Poco::Logger& mPocoLogger;
    Poco::AutoPtr<CRecordingChannel> mChannel;
    CLogger mLogger{mPocoLogger};
};

TEST_F(LoggerTest, SeparatorOnlyAfterSomethingWasLoggedAndNeverTwice)
{
    EXPECT_FALSE(mLogger.logSeparator());
    EXPECT_TRUE(mChannel->mMessages.empty());

    mLogger.information("line");
    EXPECT_TRUE(mLogger.logSeparator());
    // Writing the separator counts as logging, yet it must not call for another one.
    EXPECT_FALSE(mLogger.logSeparator());

    ASSERT_EQ((std::vector<std::string>{"line", "--"}), mChannel->texts());
    const Poco::Message& separator = mChannel->mMessages[1];
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, separator.getPriority());
    EXPECT_EQ("zandrel.logger.test", separator.getSource());
}

TEST_F(LoggerTest, EachCallLogsAtItsPriority)
{
    mLogger.fatal("f");
    mLogger.critical("c");
    mLogger.error("e");
    mLogger.warning("w");
    mLogger.information("i");
    std::vector<Poco::Message::Priority> priorities;
    for (const Poco::Message& message : mChannel->mMessages)
        priorities.push_back(message.getPriority());
    EXPECT_EQ((std::vector<Poco::Message::Priority>{Poco::Message::PRIO_FATAL, Poco::Message::PRIO_CRITICAL,
                                                    Poco::Message::PRIO_ERROR, Poco::Message::PRIO_WARNING,
                                                    Poco::Message::PRIO_INFORMATION}),
              priorities);
    EXPECT_EQ((std::vector<std::string>{"f", "c", "e", "w", "i"}), mChannel->texts());
}

struct LevelCase
{
    const char* name;
    int level;
    Poco::Message::Priority priority;
    std::vector<std::string> written;  // what reaches the channel, separator included
};

class LoggerLevelTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase>
{
};

// A line the level filters out still counts as logged; a filtered separator clears the flag all the same.
TEST_P(LoggerLevelTest, FlagIgnoresTheLevel)
{
    const LevelCase& c = GetParam();
    mPocoLogger.setLevel(c.level);
    mLogger.log("line", c.priority);
    EXPECT_TRUE(mLogger.logSeparator());
    EXPECT_FALSE(mLogger.logSeparator());
    EXPECT_EQ(c.written, mChannel->texts());
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LoggerLevelTest,
    ::testing::Values(
        LevelCase{"InformationLine", Poco::Message::PRIO_INFORMATION, Poco::Message::PRIO_INFORMATION, {"line", "--"}},
        LevelCase{"FatalLine", Poco::Message::PRIO_INFORMATION, Poco::Message::PRIO_FATAL, {"line", "--"}},
        LevelCase{"LineBelowLevel", Poco::Message::PRIO_ERROR, Poco::Message::PRIO_WARNING, {}},
        LevelCase{"DebugLine", Poco::Message::PRIO_INFORMATION, Poco::Message::PRIO_DEBUG, {"--"}},
        LevelCase{"SeparatorBelowNotice", Poco::Message::PRIO_NOTICE, Poco::Message::PRIO_CRITICAL, {"line"}}),
    [](const ::testing::TestParamInfo<LevelCase>& param) { return param.param.name; });

TEST_F(LoggerTest, PreparedMessageCountsAndHonoursTheLevel)
{
    mPocoLogger.setLevel(Poco::Message::PRIO_WARNING);
    mLogger.log(Poco::Message("plug-in", "quiet", Poco::Message::PRIO_NOTICE));
    EXPECT_TRUE(mLogger.loggedSinceSeparator());
    mLogger.log(Poco::Message("plug-in", "loud", Poco::Message::PRIO_ERROR));
    ASSERT_EQ((std::vector<std::string>{"loud"}), mChannel->texts());
    EXPECT_EQ("plug-in", mChannel->mMessages[0].getSource());
}

TEST_F(LoggerTest, WithoutChannelNothingIsWrittenButTheFlagIsSet)
{
    mPocoLogger.setChannel(nullptr);
    mLogger.error("lost");
    EXPECT_TRUE(mLogger.logSeparator());
    EXPECT_FALSE(mLogger.loggedSinceSeparator());
}

TEST_F(LoggerTest, GuardClosesTheBlockWhenItLeavesScope)
{
    {
        LogSeparatorGuard quiet(mLogger);
    }
    EXPECT_TRUE(mChannel->mMessages.empty());
    {
        // A notification's lines come out together, at its end.
        LogSeparatorGuard guard(mLogger);
        mLogger.warning("event");
        EXPECT_TRUE(mChannel->mMessages.empty());
    }
    EXPECT_EQ((std::vector<std::string>{"event", "--"}), mChannel->texts());

    // A failing channel loses the separator but does not escape the destructor.
    mLogger.information("before failure");
    mChannel->mFail = true;
    EXPECT_NO_THROW({ LogSeparatorGuard failing(mLogger); });
}

// The storage worker's block never waits for lines of the network thread that stay open (an
// accepted connection that sends nothing): it closes them first, and the lines after it begin
// a block of their own.
TEST_F(LoggerTest, AWholeBlockNeverWaitsAndClosesLinesLeftOpenFirst)
{
    CLogger worker(mPocoLogger, CLogger::tBlocks::Whole);
    mLogger.information("Connection from 1");
    worker.warning("cannot store");
    EXPECT_TRUE(worker.loggedSinceSeparator());
    EXPECT_TRUE(worker.logSeparator());
    EXPECT_EQ((std::vector<std::string>{"Connection from 1", "--", "cannot store", "--"}), mChannel->texts());
    EXPECT_FALSE(worker.logSeparator());

    // A notification with nothing of its own needs no separator of its own now.
    {
        LogSeparatorGuard quiet(mLogger);
    }
    {
        LogSeparatorGuard guard(mLogger);
        mLogger.information("event");
    }
    EXPECT_EQ((std::vector<std::string>{"Connection from 1", "--", "cannot store", "--", "event", "--"}),
              mChannel->texts());

    // Lines of the network thread's own block stay together with the lines it left open.
    mLogger.information("Connection from 2");
    {
        LogSeparatorGuard guard(mLogger);
        mLogger.information("Hello");
    }
    const std::vector<std::string> texts = mChannel->texts();
    EXPECT_EQ((std::vector<std::string>{"Connection from 2", "Hello", "--"}),
              std::vector<std::string>(texts.end() - 3, texts.end()));
}

TEST_F(LoggerTest, BlocksOfTwoThreadsNeverInterleave)
{
    constexpr int kBlocks = 300;
    CLogger worker(mPocoLogger, CLogger::tBlocks::Whole);
    std::thread storing([&] {
        for (int i = 0; i < kBlocks; ++i)
        {
            worker.warning("w" + std::to_string(i));
            worker.information("w" + std::to_string(i));
            worker.logSeparator();
        }
    });
    for (int i = 0; i < kBlocks; ++i)
    {
        LogSeparatorGuard guard(mLogger);
        // Some notifications log nothing.
        if (i % 3 == 0)
            continue;
        mLogger.information("n" + std::to_string(i));
        std::this_thread::yield();
        mLogger.information("n" + std::to_string(i));
    }
    storing.join();

    // Every block holds the two lines of one writer's one block, then "--".
    const std::vector<std::string> texts = mChannel->texts();
    ASSERT_EQ(0u, texts.size() % 3);
    for (std::size_t i = 0; i < texts.size(); i += 3)
    {
        EXPECT_EQ(texts[i], texts[i + 1]) << "at line " << i;
        EXPECT_EQ("--", texts[i + 2]) << "at line " << i;
    }
    EXPECT_EQ(static_cast<std::size_t>(kBlocks + kBlocks - kBlocks / 3) * 3, texts.size());
}

TEST_F(LoggerTest, LinesOfAGoneLoggerLeftOpenAreClosedByTheNextBlock)
{
    CLogger worker(mPocoLogger, CLogger::tBlocks::Whole);
    {
        CLogger shortLived(mPocoLogger);
        shortLived.information("gone");
    }
    worker.error("gave up");
    EXPECT_TRUE(worker.logSeparator());
    EXPECT_EQ((std::vector<std::string>{"gone", "--", "gave up", "--"}), mChannel->texts());
}

TEST(LoggerFormatTest, FillsPrintfFormatsOfAnyLength)
{
    EXPECT_EQ("0.0.0.0:12345", CLogger::format("%s%c%hu", "0.0.0.0", ':', static_cast<unsigned short>(12345)));
    EXPECT_EQ("", CLogger::format("%s", ""));
    const std::string longText(5000, 'x');
    EXPECT_EQ("<" + longText + ">", CLogger::format("<%s>", longText.c_str()));
}

// A client's text (a user name) can hold a line end and quotes: in a log line it must neither
// start a line of its own nor end its quotes, or a tool that acts on lines would be fooled.
TEST(LoggerQuoteTest, AClientsTextStaysOnItsLineAndInItsQuotes)
{
    EXPECT_EQ("a\\x0d\\x0a2026-01-01 [Warning] forged\\x7f\t\"", CLogger::oneLine("a\r\n2026-01-01 [Warning] forged\x7f\t\""));
    const std::pair<std::string, std::string> cases[] = {
        {"bob", "\"bob\""},
        {"", "\"\""},
        {"b\"ob\" from 6.6.6.6", "\"b\\\"ob\\\" from 6.6.6.6\""},
        {"back\\slash\\", "\"back\\\\slash\\\\\""},
        {"line\nend", "\"line\\x0aend\""},
        {"J\xc3\xb6rg", "\"J\xc3\xb6rg\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, CLogger::quote(c.first)) << c.first;
}
}  // namespace
