// The real server when its storage cannot take a change: the warning as a block of its own, the
// change kept and written once the obstacle is gone, and the relay going on meanwhile.

#include "tests/client/CTestClient.h"
#include "tests/e2e/CServerProcess.h"
#include "tests/e2e/CServerTest.h"
#include "tests/storage/CTestDataBase.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

class StorageFailureTest : public ::testing::Test
{
protected:
    StorageFailureTest()
    {
        char pattern[] = "/tmp/zandrel-e2e-failures-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("cannot create a temporary directory");
        mRoot = pattern;
    }
    ~StorageFailureTest() override
    {
        if (mMounted)
            umount(mRoot.c_str());
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    void TearDown() override
    {
        if (HasFailure() && mServer)
            std::cerr << "--- server log ---\n" << mServer->rawLog();
    }

    CServerProcess& server(const CServerProcess::Config& storageKeys)
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config.insert(storageKeys.begin(), storageKeys.end());
        mServer = std::make_unique<CServerProcess>(config);
        return *mServer;
    }

    CServerProcess::Config fileKeys() const
    {
        return {{"Zandrel.StateStore.System", "SimpleFileSystem"},
                {"Zandrel.StateStore.Params.dbsystem", (mRoot / "state").string()}};
    }
    fs::path scene() const { return mRoot / "state" / "Default"; }

    // Sends the event and waits until the server relays it back.
    static void change(CTestClient& client, const std::string& node, const std::string& field, const CTestValue& value)
    {
        client.sendEvent(node, "set_" + field, value);
        const CTestPacket relayed = client.waitForPacket('e');
        EXPECT_EQ(node, relayed.node);
    }

    // The index of the first log line that begins with the text, or -1 after a generous wait.
    int waitForLineStarting(const std::string& begin)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms))
        {
            const std::vector<std::string> texts = mServer->logTexts();
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (texts[i].rfind(begin, 0) == 0)
                    return static_cast<int>(i);
        }
        return -1;
    }

    // The line is a block of its own: the previous block's separator before it, its own after it.
    void expectOwnBlock(int index)
    {
        ASSERT_GE(index, 1);
        const std::vector<std::string> texts = mServer->logTexts();
        ASSERT_LT(static_cast<std::size_t>(index) + 1, texts.size());
        EXPECT_EQ("--", texts[static_cast<std::size_t>(index) - 1]);
        EXPECT_EQ("--", texts[static_cast<std::size_t>(index) + 1]);
        EXPECT_EQ("Warning", mServer->log()[static_cast<std::size_t>(index)].priority);
    }

    static bool waitForFile(const fs::path& file, const std::string& content)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms))
        {
            std::ifstream in(file, std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (data == content)
                return true;
        }
        return false;
    }

    fs::path mRoot;
    bool mMounted = false;
    std::unique_ptr<CServerProcess> mServer;
};

// "0D" and the little-endian number: the stored form of an SFInt32.
std::string storedInt(std::uint8_t number)
{
    return std::string("\x0D", 1) + static_cast<char>(number) + std::string(3, '\0');
}

TEST_F(StorageFailureTest, AFileInPlaceOfANodesFolderHoldsUpThatNodeUntilItIsMoved)
{
    fs::create_directories(scene());
    std::ofstream(scene() / "Box") << "in the way";
    CServerProcess& s = server(fileKeys());
    ASSERT_TRUE(s.startAndWaitReady());
    auto anna = loggedInTo(s, "anna");
    change(*anna, "Box", "size", CTestValue::sfInt32(1));
    change(*anna, "Lamp", "on", CTestValue::sfInt32(1));

    const int warning = waitForLineStarting(
        "Zandrel Server: Cannot store size of Box: Cannot create directory for storing field values: a file is in "
        "its place: ");
    expectOwnBlock(warning);
    EXPECT_TRUE(waitForFile(scene() / "Lamp" / "on", storedInt(1)));
    // The server goes on serving, and the newest value waits.
    change(*anna, "Box", "size", CTestValue::sfInt32(2));

    fs::remove(scene() / "Box");
    EXPECT_TRUE(waitForFile(scene() / "Box" / "size", storedInt(2)));
    EXPECT_GE(waitForLineStarting("Zandrel Server: The state storage stores changes again after "), warning);
    anna.reset();
    ASSERT_EQ(0, s.interrupt());
}

TEST_F(StorageFailureTest, AChangeMadeWhileTheDiskIsFullLandsOnceThereIsRoom)
{
    if (mount("tmpfs", mRoot.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    mMounted = true;
    CServerProcess& s = server(fileKeys());
    ASSERT_TRUE(s.startAndWaitReady());
    auto anna = loggedInTo(s, "anna");
    change(*anna, "Box", "size", CTestValue::sfInt32(1));
    ASSERT_TRUE(waitForFile(scene() / "Box" / "size", storedInt(1)));

    // Fill what is left.
    {
        std::FILE* filler = std::fopen((mRoot / "filler").c_str(), "wb");
        ASSERT_NE(nullptr, filler);
        const std::string block(1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0)
        {
        }
        std::fclose(filler);
    }
    change(*anna, "Box", "size", CTestValue::sfInt32(2));
    const int warning = waitForLineStarting("Zandrel Server: Cannot store size of Box: ");
    expectOwnBlock(warning);
    EXPECT_NE(std::string::npos, mServer->logTexts()[static_cast<std::size_t>(warning)].find("No space left on device"));
    EXPECT_TRUE(waitForFile(scene() / "Box" / "size", storedInt(1)));

    fs::remove(mRoot / "filler");
    EXPECT_TRUE(waitForFile(scene() / "Box" / "size", storedInt(2)));
    anna.reset();
    ASSERT_EQ(0, s.interrupt());
}

class DataBaseFailureTest : public StorageFailureTest
{
protected:
    void SetUp() override { mDb.dropStorageDatabases(); }

    CServerProcess::Config keys() const { return mDb.serverKeys(); }

    // Also points the server processes at the test database's ODBC data source.
    CTestDataBase mDb;
};

TEST_F(DataBaseFailureTest, ARefusedValueIsABlockOfItsOwnAmongTheNetworkThreadsBlocks)
{
    CServerProcess& s = server(keys());
    ASSERT_TRUE(s.startAndWaitReady());
    auto anna = loggedInTo(s, "anna");
    // Logins and logouts log on the network thread while the worker logs the refusals. One field
    // each: waiting values of one field would make one change.
    for (int i = 0; i < 5; ++i)
    {
        anna->sendEvent("Board", "set_title" + std::to_string(i), CTestValue::sfString(std::string(300 + i, 'a')));
        loggedInTo(s, "bert" + std::to_string(i)).reset();
    }
    for (int i = 0; i < 5; ++i)
    {
        const std::string refusal = "Cannot store title" + std::to_string(i) + " of Board: its value takes " +
                                    std::to_string(302 + i) +
                                    " bytes, Tiny_Value holds 255.";
        expectOwnBlock(s.waitForLine(refusal));
    }
    anna.reset();
    ASSERT_EQ(0, s.interrupt());
}

}  // namespace
