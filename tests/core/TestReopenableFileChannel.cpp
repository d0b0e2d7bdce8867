// The log file channel that logrotate's reopen request reaches while other threads log.

#include "core/CReopenableFileChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

// Counts lines by `getline`. A file that does not exist gives 0, because the stream fails on the
// first read.
std::size_t linesOf(const std::string& path)
{
    std::ifstream file(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    return lines;
}

class ReopenableFileChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // `mkdtemp` replaces the X's in place, so `pattern` holds the new directory's name
        // afterwards. A failure stops the test in `SetUp`.
        char pattern[] = "/tmp/zandrel-reopen-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(mDirectory); }

    std::string mDirectory;
};

// Lines written while the file is renamed and reopened over and over all land in one of the files,
// none is torn, and the channel never writes to a file it has closed.
TEST_F(ReopenableFileChannelTest, ReopensUnderConcurrentLinesWithoutLosingAny)
{
    const std::string path = mDirectory + "/server.log";
    Poco::AutoPtr<CReopenableFileChannel> channel(new CReopenableFileChannel);
    channel->setProperty("path", path);

    const int writers = 4;
    // Expected total: 4 writers × 2000 lines plus the 1 line after joining, which makes 8001
    // across all files.
    const int linesPerWriter = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < linesPerWriter; ++i)
                channel->log(Poco::Message("test", "a line of the log", Poco::Message::PRIO_INFORMATION));
            ++done;
        });
    int rotations = 0;
    while (done < writers)
    {
        const std::string rotated = path + "." + std::to_string(++rotations);
        // The rename moves the open file aside. Lines keep going into `server.log.N` until
        // `reopenAll` opens a fresh `server.log`, so every rotated file must be counted.
        std::rename(path.c_str(), rotated.c_str());
        std::vector<std::string> failures;
        // `reopenAll` is static; with only this channel alive it must report exactly one channel
        // reopened.
        EXPECT_EQ(1u, CReopenableFileChannel::reopenAll(failures));
        EXPECT_TRUE(failures.empty());
    }
    for (std::thread& t : threads)
        t.join();
    channel->log(Poco::Message("test", "after the last reopen", Poco::Message::PRIO_INFORMATION));

    std::size_t total = linesOf(path);
    for (int r = 1; r <= rotations; ++r)
        total += linesOf(path + "." + std::to_string(r));
    EXPECT_EQ(static_cast<std::size_t>(writers * linesPerWriter + 1), total);
    // The last line is logged after the final reopen, so the current file holds at least it.
    EXPECT_GE(linesOf(path), 1u);
}

TEST_F(ReopenableFileChannelTest, AFolderThatWentAwayIsReportedWithThePath)
{
    const std::string path = mDirectory + "/gone/server.log";
    std::filesystem::create_directory(mDirectory + "/gone");
    Poco::AutoPtr<CReopenableFileChannel> channel(new CReopenableFileChannel);
    channel->setProperty("path", path);
    channel->log(Poco::Message("test", "first", Poco::Message::PRIO_INFORMATION));
    std::filesystem::remove_all(mDirectory + "/gone");

    std::vector<std::string> failures;
    // Reopening fails once the folder is gone: no channel counts as reopened and exactly one
    // failure text is produced.
    EXPECT_EQ(0u, CReopenableFileChannel::reopenAll(failures));
    ASSERT_EQ(1u, failures.size());
    // A `find` result of 0 means the failure text starts with the quoted path followed by ": ".
    EXPECT_EQ(0u, failures[0].find("\"" + path + "\": ")) << failures[0];
}

}  // namespace
