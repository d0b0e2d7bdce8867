// The real server with each state storage: what it writes while clients change the scene, and
// what the next start brings back.

#include "tests/client/CTestClient.h"
#include "tests/e2e/CServerProcess.h"
#include "tests/e2e/CServerTest.h"
#include "tests/storage/CTestDataBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace
{

// Keeps every server a test starts in mServers, so that TearDown can show all of their output and
// changeBoxOnEachAndStop can reach each of them. Servers must be added with server() before that
// helper runs.
class StorageServerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Only on a failed test, each server's standard output and raw log are printed, in the
        // order the servers were started.
        if (HasFailure())
            for (const auto& server : mServers)
                std::cerr << "--- server output ---\n" << server->standardOutput() << "--- server log ---\n"
                          << server->rawLog();
    }

    // A server on a free loopback port with the storage keys added.
    CServerProcess& server(const CServerProcess::Config& storageKeys)
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config.insert(storageKeys.begin(), storageKeys.end());
        // Each process sits behind a unique_ptr, so the reference returned below stays valid while
        // later calls grow the vector.
        mServers.push_back(std::make_unique<CServerProcess>(config));
        return *mServers.back();
    }

    static std::unique_ptr<CTestClient> loggedIn(CServerProcess& s, const std::string& user)
    {
        // The caller owns the returned client, and destroying it ends that login.
        return loggedInTo(s, user);
    }

    // Sends the event and waits until the server relays it back: the value has been stored.
    static void change(CTestClient& client, const std::string& node, const std::string& field, const CTestValue& value)
    {
        // The event name is built from the field and the relay is expected under a matching name:
        // field translation is sent as set_translation and must come back as translation_changed.
        client.sendEvent(node, "set_" + field, value);
        // Blocks until a packet of kind 'e' arrives. The relay is only sent once the server has
        // taken the change.
        const CTestPacket relayed = client.waitForPacket('e');
        EXPECT_EQ(node, relayed.node);
        EXPECT_EQ(field + "_changed", relayed.field);
    }

    // A client of each running server, in turn, sets the field translation of the node Box to
    // (n, 0, 0), n counting from 1; then every server is stopped.
    void changeBoxOnEachAndStop()
    {
        for (std::size_t n = 0; n < mServers.size(); ++n)
        {
            // Server 0 gets user user0 and translation (1, 0, 0), and server 1 gets user1 and (2,
            // 0, 0). Each client is destroyed at the end of its pass.
            auto client = loggedIn(*mServers[n], "user" + std::to_string(n));
            change(*client, "Box", "translation", CTestValue::sfVec3f(static_cast<float>(n + 1), 0, 0));
        }
        // The servers are stopped only after every change, so they all run side by side. A failed
        // ASSERT here leaves only this helper, and the calling test goes on.
        for (const auto& s : mServers)
            ASSERT_EQ(0, s->interrupt());
    }

    static bool hasBlock(const std::vector<std::string>& texts, const std::vector<std::string>& block)
    {
        // True when the block's lines appear next to each other and in order. An empty block
        // matches any non-empty list.
        return std::search(texts.begin(), texts.end(), block.begin(), block.end()) != texts.end();
    }

    std::vector<std::unique_ptr<CServerProcess>> mServers;
};

// Reads the whole file in binary and renders each byte as two upper-case hex digits, separated by
// single spaces. For example, bytes 0x01 0x01 give "01 01". A missing file reads as no bytes and
// yields "".
std::string fileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    char digits[4];
    for (const char c : data)
    {
        // The unsigned char cast keeps bytes above 0x7F at two digits. The buffer holds the two
        // digits plus the terminator.
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(c));
        text += text.empty() ? "" : " ";
        text += digits;
    }
    return text;
}

TEST_F(StorageServerTest, TheFileStorageWritesEveryChangeAndTheNextStartBeginsEmpty)
{
    char pattern[] = "/tmp/zandrel-e2e-files-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and not a
    // literal pointer.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const fs::path root = pattern;
    const CServerProcess::Config keys{{"Zandrel.StateStore.System", "SimpleFileSystem"},
                                      {"Zandrel.StateStore.Params.dbsystem", (root / "state").string()}};

    CServerProcess& first = server(keys);
    ASSERT_TRUE(first.startAndWaitReady());
    // The three lines must follow one another, so another line between them fails the check.
    EXPECT_TRUE(hasBlock(first.logTexts(), {"Zandrel Server: initializing...",
                                            "Zandrel Server:   Loading state storage 'SimpleFileSystem'...",
                                            "Zandrel Server:   ... done."}));
    {
        // Inner scope: anna logs out before the server is interrupted.
        auto anna = loggedIn(first, "anna");
        change(*anna, "Box", "translation", CTestValue::sfVec3f(1, 2, 3));
        change(*anna, "Box", "names", CTestValue::mfString({"a", "bc"}));
        // names is written twice, and the file checked below holds only the second value.
        change(*anna, "Box", "names", CTestValue::mfString({"d"}));
        change(*anna, "Door/1", "open", CTestValue::sfBool(true));
    }
    ASSERT_EQ(0, first.interrupt());

    // With no Zandrel.scene key, the scene folder is Default.
    const fs::path scene = root / "state" / "Default";
    EXPECT_EQ("1D 00 00 80 3F 00 00 00 40 00 00 40 40", fileBytes(scene / "Box" / "translation"));
    EXPECT_EQ("14 01 00 00 00 64 00", fileBytes(scene / "Box" / "names"));
    // The slash in Door/1 does not make nested folders: the node's folder is the escaped name
    // checked here.
    EXPECT_EQ("01 01", fileBytes(scene / "_%Door%2F1" / "open"));

    // Nothing is read back: the scene starts empty, and the files stay.
    CServerProcess& second = server(keys);
    ASSERT_TRUE(second.startAndWaitReady());
    {
        auto bert = loggedIn(second, "bert");
        bert->requestStreamState("Box");
        // The second server starts with the same keys yet streams no fields for Box, so the files
        // written by the first are not loaded.
        EXPECT_TRUE(bert->waitForPacket('s').fields.empty());
    }
    ASSERT_EQ(0, second.interrupt());
    // The restart left the first server's file untouched.
    EXPECT_EQ("14 01 00 00 00 64 00", fileBytes(scene / "Box" / "names"));

    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing.
    fs::remove_all(root, ignored);
}

// Two servers of different scenes on one directory, at the same time: each keeps its own folder.
TEST_F(StorageServerTest, ScenesOfTheirOwnNameShareAFileStorageDirectory)
{
    char pattern[] = "/tmp/zandrel-e2e-scenes-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const fs::path root = pattern;
    for (const char* scene : {"Lobby", "Arena"})
    {
        // Both servers share one root and differ only in scene. The loop order decides the values
        // written later: Lobby is server 0 and gets x = 1, Arena gets x = 2.
        CServerProcess& s = server({{"Zandrel.StateStore.System", "SimpleFileSystem"},
                                    {"Zandrel.StateStore.Params.dbsystem", root.string()},
                                    {"Zandrel.scene", scene}});
        ASSERT_TRUE(s.startAndWaitReady());
    }
    changeBoxOnEachAndStop();
    EXPECT_EQ("1D 00 00 80 3F 00 00 00 00 00 00 00 00", fileBytes(root / "Lobby" / "Box" / "translation"));
    EXPECT_EQ("1D 00 00 00 40 00 00 00 00 00 00 00 00", fileBytes(root / "Arena" / "Box" / "translation"));
    // Naming the scene replaces the Default folder, so neither server creates one.
    EXPECT_FALSE(fs::exists(root / "Default"));

    std::error_code ignored;
    fs::remove_all(root, ignored);
}

class DataBaseServerTest : public StorageServerTest
{
protected:
    // Each test starts without the storage databases left by earlier runs.
    void SetUp() override { mDb.dropStorageDatabases(); }

    CServerProcess::Config keys() const { return mDb.serverKeys(); }

    // Also points the server processes at the test database's ODBC data source.
    CTestDataBase mDb;
};

TEST_F(DataBaseServerTest, TheSceneComesBackAfterARestart)
{
    CServerProcess& first = server(keys());
    ASSERT_TRUE(first.startAndWaitReady());
    // The driver and data source lines must sit between the loading line and its "done" line.
    EXPECT_TRUE(hasBlock(first.logTexts(), {"Zandrel Server:   Loading state storage 'DataBase'...",
                                            "Zandrel Server: Using for storage MariaDB",
                                            "Zandrel Server: Connected to ZandrelTest", "Zandrel Server:   ... done."}));
    const CTestValue translation = CTestValue::sfVec3f(1, 2, 3);
    const CTestValue names = CTestValue::mfString({"a", "bc"});
    {
        auto anna = loggedIn(first, "anna");
        change(*anna, "Box", "translation", CTestValue::sfVec3f(9, 9, 9));
        // Box's translation is stored twice, and only the last value may come back after the
        // restart.
        change(*anna, "Box", "translation", translation);
        change(*anna, "Box", "names", names);
        change(*anna, "Lamp", "on", CTestValue::sfBool(true));
    }
    ASSERT_EQ(0, first.interrupt());

    CServerProcess& second = server(keys());
    ASSERT_TRUE(second.startAndWaitReady());
    {
        auto bert = loggedIn(second, "bert");
        bert->requestStreamState("Box");
        const CTestPacket box = bert->waitForPacket('s');
        EXPECT_EQ("Box", box.node);
        // Box has exactly two stored fields, streamed with names before translation.
        ASSERT_EQ(2u, box.fields.size());
        EXPECT_EQ("names_changed", box.fields[0].first);
        EXPECT_EQ(names, box.fields[0].second) << box.fields[0].second.describe();
        EXPECT_EQ("translation_changed", box.fields[1].first);
        EXPECT_EQ(translation, box.fields[1].second) << box.fields[1].second.describe();

        bert->requestStreamState("Lamp");
        const CTestPacket lamp = bert->waitForPacket('s');
        ASSERT_EQ(1u, lamp.fields.size());
        EXPECT_EQ(CTestValue::sfBool(true), lamp.fields[0].second);

        // Changes after the restart update the same rows.
        change(*bert, "Box", "translation", CTestValue::sfVec3f(4, 5, 6));
    }
    ASSERT_EQ(0, second.interrupt());
    // One row per field: after bert's change, translation is still a single row. Each row is its
    // columns joined by '|', with NULL for an empty column, and the values land in Tiny_Value or
    // Large_Value.
    EXPECT_EQ((std::vector<std::string>{"names|NULL|14020000006100626300",
                                        "translation|1D000080400000A0400000C040|NULL"}),
              mDb.rows("SELECT Variable, HEX(Tiny_Value), HEX(Large_Value) FROM tw_default_0.tw_box_0 ORDER BY Variable",
                       3));
    const std::vector<CServerProcess::LogLine> log = second.log();
    // The restart must log nothing but Information lines, so loading stored state raises no
    // warning or error.
    EXPECT_TRUE(std::all_of(log.begin(), log.end(),
                            [](const CServerProcess::LogLine& line) { return line.priority == "Information"; }));
}

// Two servers of different scenes on one database, at the same time: each has a scene database
// of its own and gets its own values back after a restart.
TEST_F(DataBaseServerTest, ScenesOfTheirOwnNameShareADataBase)
{
    // The two names differ only in case, yet each gets its own database, as the query below shows.
    // x is the translation that changeBoxOnEachAndStop gave that server: index + 1.
    const std::pair<std::string, float> scenes[] = {{"Lobby", 1}, {"lobby", 2}};
    for (const auto& [scene, x] : scenes)
    {
        CServerProcess::Config config = keys();
        config["Zandrel.scene"] = scene;
        ASSERT_TRUE(server(config).startAndWaitReady());
    }
    changeBoxOnEachAndStop();
    EXPECT_EQ((std::vector<std::string>{"tw_lobby_0|Lobby", "tw_lobby_1|lobby"}),
              mDb.rows("SELECT DataBaseName, SceneName FROM tw_config.databases ORDER BY DataBaseName", 2));

    // Each scene is restarted alone and must return only its own translation.
    for (const auto& [scene, x] : scenes)
    {
        CServerProcess::Config config = keys();
        config["Zandrel.scene"] = scene;
        CServerProcess& again = server(config);
        ASSERT_TRUE(again.startAndWaitReady());
        {
            auto carl = loggedIn(again, "carl");
            carl->requestStreamState("Box");
            const CTestPacket box = carl->waitForPacket('s');
            ASSERT_EQ(1u, box.fields.size()) << scene;
            EXPECT_EQ(CTestValue::sfVec3f(x, 0, 0), box.fields[0].second) << scene;
        }
        ASSERT_EQ(0, again.interrupt());
    }
}

// A wrong data source and a wrong password end alike (78, "NoODBC"); a line of their own tells
// them apart and names the keys to look at.
TEST_F(DataBaseServerTest, AConnectionThatFailsEndsTheStartWith78AndSaysWhy)
{
    // One failing connection per case: the key to override, its bad value, and the cause text the
    // diagnosis line must begin with.
    struct Case
    {
        const char* key;
        const char* value;
        std::string cause;
    };
    const Case cases[] = {
        {"Zandrel.StateStore.Params.PassWd", "wrong",
         "the data base refused the user or the password (Zandrel.StateStore.Params.User, "
         "Zandrel.StateStore.Params.PassWd). SQLSTATE 28000: "},
        {"Zandrel.StateStore.Params.DSN", "ZandrelTestMissing",
         "ODBC has no data source of the name that Zandrel.StateStore.Params.DSN gives (see odbc.ini). "
         "SQLSTATE IM002: "},
    };
    for (const Case& c : cases)
    {
        CServerProcess::Config config = keys();
        config[c.key] = c.value;
        CServerProcess& s = server(config);
        // start(), not startAndWaitReady(), because the server is expected to exit before it is
        // ready.
        s.start();
        EXPECT_EQ(78, s.waitForExit()) << c.key;
        const std::vector<CServerProcess::LogLine> log = s.log();
        // The diagnosis is the second-to-last line and the generic error the last, so at least two
        // lines are needed.
        ASSERT_GE(log.size(), 2u) << c.key;
        EXPECT_EQ("Error", log.back().priority);
        EXPECT_EQ("Cannot connect to data base: NoODBC", log.back().text);
        EXPECT_TRUE(hasBlock(s.logTexts(), {"Zandrel Server: Connection to database failed!"})) << c.key;
        const std::string diagnosis = log[log.size() - 2].text;
        // find returning 0 means the diagnosis begins with the expected text. Whatever follows the
        // SQLSTATE is not compared.
        EXPECT_EQ(0u, diagnosis.find("Zandrel Server: Cannot connect to the data base: " + c.cause)) << diagnosis;
    }
}

TEST_F(DataBaseServerTest, WithoutDriverOrDataSourceTheLoadEndsTheStartWith70)
{
    CServerProcess::Config config = keys();
    // Both the driver and the data source are made unknown, which ends the start with 70 rather
    // than the 78 of a failed connection.
    config["Zandrel.StateStore.Params.DbSystem"] = "NoSuchSystem";
    config["Zandrel.StateStore.Params.DSN"] = "NoSuchSource";
    CServerProcess& s = server(config);
    s.start();
    EXPECT_EQ(70, s.waitForExit());
    // This warning goes to standard output, not to the log.
    EXPECT_NE(std::string::npos, s.standardOutput().find("WARNING: No driver OR DSN found."));
    const std::vector<CServerProcess::LogLine> log = s.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("No DataBase Session", log.back().text);
}

}  // namespace
