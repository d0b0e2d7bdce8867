// The monitoring port: its two pages, that their figures follow what clients do, that Prometheus's
// own checker accepts a real scrape, its keys, and that it is off unless configured.

#include "tests/client/CTestClient.h"
#include "tests/e2e/CServerProcess.h"
#include "tests/e2e/CServerTest.h"
#include "tests/e2e/MonitorRequest.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Each test gets its own server with the monitoring port switched on, started in SetUp; TearDown
// interrupts it, expects exit status 0, and prints its raw log when the test failed.
class MonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mServer = std::make_unique<CServerProcess>(withMonitor(CServerProcess::loopbackConfig()));
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
    }

    void TearDown() override
    {
        EXPECT_EQ(0, mServer->interrupt());
        if (HasFailure())
            std::cerr << "--- server log ---\n" << mServer->rawLog();
    }

    CMonitorReply get(const std::string& path, const std::string& method = "GET")
    {
        // The monitoring port is read from the server's configuration; it is not the scene port.
        return monitorRequest(monitorPort(mServer->config()), path, method);
    }

    std::string scrape()
    {
        const CMonitorReply reply = get("/metrics");
        EXPECT_EQ(200, reply.status);
        return reply.body;
    }

    // Scrapes until the sample has the value (the figures are published a moment after the
    // packets that change them); the last value read.
    double awaitValue(const std::string& sample, double expected)
    {
        // Up to 100 scrapes, the first at once and the rest 50 ms apart (about five seconds); the
        // loop ends on an exact match, which suits counters that hold whole numbers.
        double value = -1;
        for (int i = 0; i < 100 && value != expected; ++i)
        {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            value = metricValue(scrape(), sample);
        }
        return value;
    }

    // Logs a user in to this fixture's own server.
    std::unique_ptr<CTestClient> loggedIn(const std::string& user) { return loggedInTo(*mServer, user); }

    std::unique_ptr<CServerProcess> mServer;
};

// The inodes of the sockets that the process listens on, from /proc.
std::set<std::string> listeningSockets(pid_t pid)
{
    // First the socket inodes among the process's open descriptors, then which of them the
    // kernel's TCP tables list as listening.
    std::set<std::string> owned;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str()))
    {
        while (dirent* entry = readdir(dir))
        {
            char target[256] = {};
            const std::string link = fdDir + "/" + entry->d_name;
            // readlink does not end the text with a zero; one byte is kept free and the length it
            // returns builds the string, an error (-1) giving an empty one that matches nothing.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            // A socket link reads like "socket:[4711]": substr(8, size - 9) drops the
            // eight-character prefix and the closing bracket, leaving "4711".
            if (text.rfind("socket:[", 0) == 0)
                owned.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The tenth column of /proc/net/tcp is the inode; state 0A is a listening socket.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && owned.count(inode))
                listening.insert(inode);
        }
    }
    return listening;
}

}  // namespace

TEST_F(MonitorTest, HealthIsOkAndMetricsFollowLoginsAndPackets)
{
    const CMonitorReply health = get("/healthz");
    EXPECT_EQ(200, health.status);
    EXPECT_EQ("ok\n", health.body);

    const CMonitorReply first = get("/metrics");
    EXPECT_EQ(200, first.status);
    EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", first.contentType);
    EXPECT_EQ(1, metricValue(first.body, "zandrel_build_info{version=\"1.307\"}"));
    EXPECT_GT(metricValue(first.body, "process_start_time_seconds"), 1.6e9);
    // Before any client connects, every counter starts at zero.
    EXPECT_EQ(0, metricValue(first.body, "zandrel_connections"));
    EXPECT_EQ(0, metricValue(first.body, "zandrel_logins_total{result=\"accepted\"}"));
    EXPECT_EQ(0, metricValue(first.body, "zandrel_packets_received_total"));
    EXPECT_EQ(0, metricValue(first.body, "zandrel_storage_changes_waiting"));
    EXPECT_EQ(0, metricValue(first.body, "zandrel_storage_failures_total"));
    EXPECT_EQ(0, metricValue(first.body, "zandrel_clients_dropped_total{reason=\"protocol_error\"}"));

    auto anna = loggedIn("anna");
    auto bert = loggedIn("bert");
    CTestClient refused;
    refused.connect("127.0.0.1", mServer->port());
    refused.hello();
    // A wrong password: counted as a refused login, while its connection stays open.
    EXPECT_FALSE(refused.login("carl", "wrong"));
    anna->sendChat("hello");
    bert->waitForPacket('C');
    // Anna waits for her own event to come back, so it has been handled before the figures are
    // read.
    anna->sendEvent("Box", "set_size", CTestValue::sfInt32(7));
    anna->waitForPacket('e');

    // Waiting for the logins to show first, so that the figures below all come from one scrape
    // taken after the changes.
    EXPECT_EQ(2, awaitValue("zandrel_clients_logged_in", 2));
    const std::string page = scrape();
    // Three connections: anna, bert and the refused client, still connected after its login
    // failed.
    EXPECT_EQ(3, metricValue(page, "zandrel_connections"));
    EXPECT_EQ(2, metricValue(page, "zandrel_logins_total{result=\"accepted\"}"));
    EXPECT_EQ(1, metricValue(page, "zandrel_logins_total{result=\"refused\"}"));
    EXPECT_EQ(1, metricValue(page, "zandrel_state_variables"));
    // Each client's Hello and Login, the refused one's too, then the chat and the event.
    EXPECT_EQ(8, metricValue(page, "zandrel_packets_received_total"));
    const double sent = metricValue(page, "zandrel_packets_sent_total");
    const double bytesSent = metricValue(page, "zandrel_bytes_sent_total");
    EXPECT_GE(sent, 10);
    EXPECT_GT(metricValue(page, "zandrel_bytes_received_total"), 8);
    EXPECT_GT(bytesSent, sent);
    // Nothing is left unsent to these clients, which read as they go.
    EXPECT_EQ(0, metricValue(page, "zandrel_output_bytes_waiting"));

    // A chat reaches both: two more packets out.
    bert->sendChat("again");
    anna->waitForPacket('C');
    bert->waitForPacket('C');
    EXPECT_EQ(sent + 2, awaitValue("zandrel_packets_sent_total", sent + 2));

    // A second login breaks the protocol; a client whose connection is reset is lost.
    auto dora = loggedIn("dora");
    // Dora is already logged in, so this second Login is the protocol error counted below.
    dora->sendPacket(dora->packet('l').str("dora").str("dora").str("").vec3({}).vec3({}));
    EXPECT_EQ(1, awaitValue("zandrel_clients_dropped_total{reason=\"protocol_error\"}", 1));
    // A linger of zero makes close reset the connection instead of ending it in order, so the
    // server sees it lost.
    anna->socket().setLinger(true, 0);
    anna->close();
    EXPECT_EQ(1, awaitValue("zandrel_clients_dropped_total{reason=\"connection_lost\"}", 1));
    const std::string last = scrape();
    // Only bert is still logged in: dora was dropped and anna lost; the refused client keeps the
    // connection count at 2.
    EXPECT_EQ(1, metricValue(last, "zandrel_clients_logged_in"));
    EXPECT_EQ(2, metricValue(last, "zandrel_connections"));
    // Accepted logins only grow: anna, bert and dora.
    EXPECT_EQ(3, metricValue(last, "zandrel_logins_total{result=\"accepted\"}"));
    EXPECT_EQ(0, metricValue(last, "zandrel_clients_dropped_total{reason=\"send_failed\"}"));
}

TEST_F(MonitorTest, PrometheusAcceptsTheScrape)
{
    // Skipped where promtool is absent; it is run through the shell on the saved scrape, with its
    // output kept for the failure message.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed";
    auto anna = loggedIn("anna");
    // An event first, so the scrape has more than the starting figures.
    anna->sendEvent("Box", "set_size", CTestValue::sfInt32(7));
    anna->waitForPacket('e');
    const std::string file = mServer->directory() + "/scrape.txt";
    std::ofstream(file) << scrape();
    const std::string command = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream out(file + ".out");
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(0, status) << said;
}

TEST_F(MonitorTest, AnswersOnlyGetOnItsTwoPaths)
{
    struct Case
    {
        const char* method;
        const char* path;
        int status;
    };
    // The query string is ignored; an unknown path is 404 whatever the method, and a known path
    // with another method is 405.
    for (const Case& c : {Case{"GET", "/metrics?ignored=1", 200}, Case{"GET", "/", 404}, Case{"GET", "/varz", 404},
                          Case{"GET", "/healthz/more", 404}, Case{"POST", "/metrics", 405},
                          Case{"PUT", "/healthz", 405}, Case{"DELETE", "/nothing", 404}})
    {
        const CMonitorReply reply = get(c.path, c.method);
        EXPECT_EQ(c.status, reply.status) << c.method << " " << c.path;
        if (c.status == 405)
        {
            // A 405 names GET as the only allowed method.
            EXPECT_EQ("GET", reply.allow);
        }
    }
}

// Without the keys the server listens on its scene port alone, and that port never serves the
// monitoring pages.
TEST(Monitoring, OffByDefaultAndNeverOnTheScenePort)
{
    CServerProcess server(CServerProcess::loopbackConfig());
    ASSERT_TRUE(server.startAndWaitReady());
    // One listening socket: the scene port alone.
    EXPECT_EQ(1u, listeningSockets(server.pid()).size());

    // A plain HTTP request on the scene port; whatever it answers is read until the server closes,
    // resets or stays silent for two seconds.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    socket.setReceiveTimeout(Poco::Timespan(2, 0));
    std::string received;
    char buffer[4096];
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception&)
    {
        // A time-out or a reset: what came so far is the answer.
    }
    // No metric name may appear in that answer.
    EXPECT_EQ(std::string::npos, received.find("zandrel_")) << received;
    EXPECT_EQ(0, server.interrupt());
}

TEST(Monitoring, ListensOnTheConfiguredPortBesideTheScenePort)
{
    CServerProcess server(withMonitor(CServerProcess::loopbackConfig()));
    ASSERT_TRUE(server.startAndWaitReady());
    // Two listening sockets now: the scene port and the monitoring port.
    EXPECT_EQ(2u, listeningSockets(server.pid()).size());
    const std::string address = "127.0.0.1:" + server.config().at("Zandrel.monitor.port");
    const std::vector<std::string> texts = server.logTexts();
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(),
                                     "Zandrel Server:   Monitoring on " + address + " (/healthz, /metrics)."));
    EXPECT_EQ(0, server.interrupt());
}

TEST(Monitoring, BadKeysAreRefusedByName)
{
    struct Case
    {
        const char* key;
        const char* value;
        const char* expected;
    };
    // A case with an expected text must match the last log line exactly; the others need only name
    // the key and the quoted value.
    for (const Case& c :
         {Case{"Zandrel.monitor.port", "abc",
               "Zandrel Server: Configuration key Zandrel.monitor.port = \"abc\" is not valid: expected a whole "
               "number from 0 to 65535 (decimal, or hexadecimal after 0x)."},
          Case{"Zandrel.monitor.port", "-1", nullptr}, Case{"Zandrel.monitor.port", "65536", nullptr},
          Case{"Zandrel.monitor.interface", "localhost",
               "Zandrel Server: Configuration key Zandrel.monitor.interface = \"localhost\" is not valid: expected "
               "an IPv4 or IPv6 address, such as 127.0.0.1."}})
    {
        CServerProcess::Config config = withMonitor(CServerProcess::loopbackConfig());
        config[c.key] = c.value;
        CServerProcess server(config);
        server.start();
        // A bad monitoring key ends the start with the same status as a bad limit value.
        EXPECT_EQ(78, server.waitForExit()) << c.key << " = " << c.value;
        const std::vector<CServerProcess::LogLine> log = server.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ("Error", log.back().priority);
        if (c.expected)
        {
            EXPECT_EQ(c.expected, log.back().text);
        }
        else
        {
            EXPECT_NE(std::string::npos, log.back().text.find(std::string(c.key) + " = \"" + c.value + "\""))
                << log.back().text;
        }
    }
}

TEST(Monitoring, PortInUseEndsWithSeventyOne)
{
    // Port 0 lets the system choose a free port, which this socket then holds so that the server's
    // monitoring bind fails.
    Poco::Net::ServerSocket occupant(Poco::Net::SocketAddress("127.0.0.1", 0));
    CServerProcess::Config config = withMonitor(CServerProcess::loopbackConfig());
    config["Zandrel.monitor.port"] = std::to_string(occupant.address().port());
    CServerProcess server(config);
    server.start();
    EXPECT_EQ(71, server.waitForExit());
    const std::vector<CServerProcess::LogLine> log = server.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Critical", log.back().priority);
    // rfind from position 0 returns 0 only when the text starts with the prefix; the reason after
    // it may vary.
    EXPECT_EQ(0u, log.back().text.rfind("Cannot bind to monitoring interface \"127.0.0.1:" +
                                            config["Zandrel.monitor.port"] + "\": ",
                                        0))
        << log.back().text;
}
