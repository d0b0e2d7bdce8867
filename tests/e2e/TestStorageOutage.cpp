// The real server with the database storage while its MariaDB server stops answering, dies and
// comes back, or is slow when the server shuts down. A MariaDB server of these tests' own
// (CTest fixture "zandrel_mariadb_outage"), since they pause and kill it.

#include "tests/client/CTestClient.h"
#include "tests/e2e/CServerProcess.h"
#include "tests/e2e/CServerTest.h"
#include "tests/e2e/MonitorRequest.h"
#include "tests/storage/CTestDataBase.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Node, field: the variables the clients change.
const std::vector<std::pair<std::string, std::string>> kVariables{
    {"Box", "size"}, {"Box", "weight"}, {"Lamp", "level"}, {"Lamp", "hue"}};

// The stored form of an SFInt32 value, in hex as the database shows it.
std::string storedInt(std::int32_t value)
{
    char text[16];
    const auto bits = static_cast<std::uint32_t>(value);
    std::snprintf(text, sizeof text, "0D%02X%02X%02X%02X", bits & 0xFF, (bits >> 8) & 0xFF, (bits >> 16) & 0xFF,
                  bits >> 24);
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

class DataBaseOutageTest : public ::testing::Test
{
protected:
    DataBaseOutageTest() : mDb(ZANDREL_OUTAGE_DB_DIR) {}

    void SetUp() override { mDb.dropStorageDatabases(); }

    void TearDown() override
    {
        // The next test needs the database as it found it.
        if (mPaused)
            database("resume");
        if (mCrashed)
            database("restart");
        if (HasFailure() && mServer)
            std::cerr << "--- server output ---\n" << mServer->standardOutput() << "--- server log ---\n"
                      << mServer->rawLog();
    }

    void database(const std::string& command)
    {
        const std::string line = std::string(ZANDREL_TEST_DB_SCRIPT) + " " + command + " " + ZANDREL_OUTAGE_DB_DIR;
        ASSERT_EQ(0, std::system(line.c_str())) << line;
        mPaused = command == "pause";
        mCrashed = command == "crash";
        if (command == "restart")
            mDb.reopen();
    }

    CServerProcess& startServer(bool monitor = false)
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        for (const auto& [key, value] : mDb.serverKeys())
            config[key] = value;
        if (monitor)
            config = withMonitor(config);
        mServer = std::make_unique<CServerProcess>(config);
        EXPECT_TRUE(mServer->startAndWaitReady());
        return *mServer;
    }

    std::unique_ptr<CTestClient> loggedIn(const std::string& user) { return loggedInTo(*mServer, user); }

    // The sender sets variable i to the value; every client must have it relayed within the
    // clients' usual time-out, whatever the database does.
    void change(std::size_t i, std::int32_t value, const std::vector<CTestClient*>& clients)
    {
        const auto& [node, field] = kVariables[i % kVariables.size()];
        clients.front()->sendEvent(node, "set_" + field, CTestValue::sfInt32(value));
        for (CTestClient* client : clients)
        {
            const CTestPacket relayed = client->waitForPacket('e');
            EXPECT_EQ(node, relayed.node);
            EXPECT_EQ(CTestValue::sfInt32(value), relayed.value);
        }
        mExpected[node][field] = storedInt(value);
    }

    // True once every changed variable's row holds its last relayed value; a database that
    // does not answer yet counts as not there.
    bool rowsCatchUp(std::chrono::seconds limit = 20s)
    {
        const auto deadline = Clock::now() + limit;
        do
        {
            try
            {
                if (storedRows() == mExpected)
                    return true;
            }
            catch (const std::exception&)
            {
                mDb.reopen();
            }
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return false;
    }

    std::map<std::string, std::map<std::string, std::string>> storedRows()
    {
        std::map<std::string, std::map<std::string, std::string>> stored;
        for (const std::string& row :
             mDb.rows("SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable", 2))
        {
            const std::string table = row.substr(0, row.find('|'));
            const std::string stream = row.substr(row.find('|') + 1);
            for (const std::string& value :
                 mDb.rows("SELECT Variable, HEX(Tiny_Value) FROM tw_default_0." + table, 2))
                stored[stream][value.substr(0, value.find('|'))] = value.substr(value.find('|') + 1);
        }
        return stored;
    }

    bool logged(const std::string& prefix) const
    {
        const std::vector<std::string> texts = mServer->logTexts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return startsWith(t, prefix); });
    }

    bool waitForLogged(const std::string& prefix)
    {
        for (int i = 0; i < 300 && !logged(prefix); ++i)
            std::this_thread::sleep_for(50ms);
        return logged(prefix);
    }

    CTestDataBase mDb;
    std::unique_ptr<CServerProcess> mServer;
    std::map<std::string, std::map<std::string, std::string>> mExpected;
    bool mPaused = false;
    bool mCrashed = false;
};

TEST_F(DataBaseOutageTest, RelaysGoOnWhileTheDatabaseIsPausedAndTheRowsCatchUpAfterwards)
{
    startServer();
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    std::int32_t value = 0;
    for (std::size_t i = 0; i < kVariables.size(); ++i)
        change(i, ++value, {anna.get(), bert.get()});
    ASSERT_TRUE(rowsCatchUp());

    // Longer than the driver's read time-out, so that a statement is cut off on the way.
    database("pause");
    const auto resumeAt = Clock::now() + 7s;
    for (std::size_t i = 0; Clock::now() < resumeAt; ++i)
    {
        change(i, ++value, {anna.get(), bert.get()});
        std::this_thread::sleep_for(50ms);
    }
    // Logging in does not wait for the database either.
    auto carl = loggedIn("carl");
    database("resume");

    change(0, ++value, {anna.get(), bert.get(), carl.get()});
    EXPECT_TRUE(rowsCatchUp());
}

TEST_F(DataBaseOutageTest, TheServerReconnectsToARestartedDatabaseAndStoresTheLastValues)
{
    startServer();
    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    std::int32_t value = 0;
    for (std::size_t i = 0; i < kVariables.size(); ++i)
        change(i, ++value, {anna.get(), bert.get()});
    ASSERT_TRUE(rowsCatchUp());

    database("crash");
    for (std::size_t i = 0; i < 2 * kVariables.size(); ++i)
        change(i, ++value, {anna.get(), bert.get()});
    ASSERT_TRUE(waitForLogged("Zandrel Server: Cannot reconnect to the state storage (attempt 1, "));
    // A node that is new while the database is away gets its table when it is back.
    anna->sendEvent("Door", "set_open", CTestValue::sfBool(true));
    for (CTestClient* client : {anna.get(), bert.get()})
        EXPECT_EQ("Door", client->waitForPacket('e').node);
    mExpected["Door"]["open"] = "0101";

    database("restart");
    for (std::size_t i = 0; i < kVariables.size(); ++i)
        change(i, ++value, {anna.get(), bert.get()});
    EXPECT_TRUE(rowsCatchUp());
    EXPECT_TRUE(logged("Zandrel Server: Lost the connection to the state storage; "));
    EXPECT_TRUE(logged("Zandrel Server: The state storage is connected again after "));
    EXPECT_FALSE(logged("Cannot create Table"));
}

TEST_F(DataBaseOutageTest, ChangesThatWaitAtShutdownAreStoredBeforeTheServerEnds)
{
    CServerProcess& server = startServer();
    {
        auto anna = loggedIn("anna");
        std::int32_t value = 0;
        for (std::size_t i = 0; i < kVariables.size(); ++i)
            change(i, ++value, {anna.get()});
        ASSERT_TRUE(rowsCatchUp());

        database("pause");
        for (std::size_t i = 0; i < kVariables.size(); ++i)
            change(i, ++value, {anna.get()});
    }
    auto exitCode = std::async(std::launch::async, [&] { return server.interrupt(); });
    EXPECT_TRUE(waitForLogged("Zandrel Server: Storing "));
    database("resume");

    EXPECT_EQ(0, exitCode.get());
    EXPECT_TRUE(logged("Zandrel Server:   ... done, "));
    EXPECT_EQ(mExpected, storedRows());
}

// An accepted connection that sends nothing leaves its first line open in the log. The storage
// must neither wait for it to reconnect nor to store.
TEST_F(DataBaseOutageTest, ASilentConnectionOnAQuietServerHoldsUpNoReconnect)
{
    startServer();
    auto anna = loggedIn("anna");
    std::int32_t value = 0;
    change(0, ++value, {anna.get()});
    ASSERT_TRUE(rowsCatchUp());

    database("crash");
    change(0, ++value, {anna.get()});
    ASSERT_TRUE(waitForLogged("Zandrel Server: Cannot reconnect to the state storage (attempt 1, "));
    Poco::Net::StreamSocket silent(Poco::Net::SocketAddress("127.0.0.1", mServer->port()));
    const std::string opened = "Connection from " + silent.address().toString();
    ASSERT_GE(mServer->waitForLine(opened), 0);
    database("restart");

    EXPECT_TRUE(rowsCatchUp());
    ASSERT_TRUE(waitForLogged("Zandrel Server: The state storage is connected again after "));
    // Its block whole, after the silent connection's line, which it closed.
    const std::vector<std::string> texts = mServer->logTexts();
    const auto again = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return startsWith(t, "Zandrel Server: The state storage is connected again after ");
    });
    const auto connection = std::find(texts.begin(), texts.end(), opened);
    ASSERT_TRUE(again != texts.begin() && again + 1 != texts.end());
    EXPECT_TRUE(connection < again);
    EXPECT_EQ("--", *(again - 1));
    EXPECT_EQ("--", *(again + 1));
}

}  // namespace

TEST_F(DataBaseOutageTest, HealthIsUnavailableWhileTheDatabaseIsDown)
{
    const std::uint16_t port = monitorPort(startServer(true).config());
    auto anna = loggedIn("anna");
    change(0, 1, {anna.get()});
    ASSERT_TRUE(rowsCatchUp());
    EXPECT_EQ(200, monitorRequest(port, "/healthz").status);

    database("crash");
    change(1, 2, {anna.get()});
    ASSERT_TRUE(waitForLogged("Zandrel Server: Lost the connection to the state storage;"));
    const CMonitorReply down = monitorRequest(port, "/healthz");
    EXPECT_EQ(503, down.status);
    EXPECT_EQ("the state storage has lost its database\n", down.body);
    const std::string page = monitorRequest(port, "/metrics").body;
    EXPECT_EQ(1, metricValue(page, "zandrel_storage_changes_waiting"));
    EXPECT_GE(metricValue(page, "zandrel_storage_failures_total"), 1);

    database("restart");
    int status = 0;
    for (const auto until = Clock::now() + 40s; Clock::now() < until && status != 200;
         std::this_thread::sleep_for(100ms))
        status = monitorRequest(port, "/healthz").status;
    EXPECT_EQ(200, status);
    EXPECT_TRUE(rowsCatchUp());
    EXPECT_EQ(0, metricValue(monitorRequest(port, "/metrics").body, "zandrel_storage_changes_waiting"));
}

// Many distinct changes, then the stop at once: everything that waited is stored before the
// server ends, with the database answering all along.
TEST_F(DataBaseOutageTest, ABurstOfChangesThenSigtermStoresEveryChange)
{
    CServerProcess& server = startServer();
    auto anna = loggedIn("anna");
    constexpr int kChanges = 6000;
    for (int i = 0; i < kChanges; ++i)
    {
        const std::string node = "Burst" + std::to_string(i % 40);
        const std::string field = "f" + std::to_string(i % 1000);
        anna->sendEvent(node, "set_" + field, CTestValue::sfInt32(i));
        mExpected[node][field] = storedInt(i);
    }
    // Every change has reached the server once the last one comes back.
    for (int seen = 0; seen < kChanges; ++seen)
        ASSERT_EQ('e', anna->waitForPacket('e').type);
    ASSERT_EQ(0, server.interrupt(SIGTERM));
    EXPECT_FALSE(logged("Zandrel Server: Gave up storing at shutdown: "));
    EXPECT_EQ(mExpected, storedRows());
}

// A second termination request while the database does not answer: the server gives up at
// once (after the statement under way) and says what it could not store.
TEST_F(DataBaseOutageTest, ASecondSigtermGivesUpStoringWithTheCounts)
{
    CServerProcess& server = startServer();
    {
        auto anna = loggedIn("anna");
        std::int32_t value = 0;
        change(0, ++value, {anna.get()});
        ASSERT_TRUE(rowsCatchUp());
        database("pause");
        for (std::size_t i = 0; i < kVariables.size(); ++i)
            change(i, ++value, {anna.get()});
    }
    kill(server.pid(), SIGTERM);
    ASSERT_TRUE(waitForLogged("Zandrel Server: Storing 4 waiting changes before shutting down..."));
    const Clock::time_point second = Clock::now();
    EXPECT_EQ(0, server.interrupt(SIGTERM));
    // The statement under way ends with the driver's read time-out, not with the limit.
    EXPECT_LT(Clock::now() - second, 15s);
    // The statement under way may or may not have reached the server before it stopped.
    const std::vector<std::string> texts = mServer->logTexts();
    const auto gaveUp = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return startsWith(t, "Zandrel Server: Gave up storing at shutdown: ");
    });
    ASSERT_NE(texts.end(), gaveUp);
    unsigned stored = 0, notStored = 0, failed = 0;
    ASSERT_EQ(3, std::sscanf(gaveUp->c_str(),
                             "Zandrel Server: Gave up storing at shutdown: %u changes stored, %u changes not stored, %u "
                             "changes failed.",
                             &stored, &notStored, &failed))
        << *gaveUp;
    EXPECT_EQ(4u, stored + notStored);
    EXPECT_LE(3u, notStored);
    EXPECT_EQ(0u, failed);
}
