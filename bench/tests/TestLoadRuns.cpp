// The load tool against the real server and the bare relay, and the relay on its own: the
// figures the comparison builds on must count every delivery, and the floor must relay whole
// frames in order. Nothing here is timed; the runs are short and the waits generous.

#include "bench/CLoadRun.h"

#include "tests/e2e/CServerProcess.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// zandrel-bare-relay on a port of its own choosing, ended with the test.
class CRelayProcess
{
public:
    CRelayProcess()
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        mPid = ::fork();
        if (mPid == 0)
        {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(ZANDREL_RELAY_PATH, "zandrel-bare-relay", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        const std::string head = "listening on port ";
        if (line.compare(0, head.size(), head) != 0)
            throw std::runtime_error("the relay did not start: " + line);
        mPort = static_cast<std::uint16_t>(std::stoi(line.substr(head.size())));
    }
    ~CRelayProcess()
    {
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
    }
    CRelayProcess(const CRelayProcess&) = delete;
    CRelayProcess& operator=(const CRelayProcess&) = delete;

    std::uint16_t port() const { return mPort; }

private:
    pid_t mPid = -1;
    std::uint16_t mPort = 0;
};

CLoadOptions shortRun(tProtocol protocol, std::uint16_t port)
{
    CLoadOptions o;
    o.protocol = protocol;
    o.port = port;
    o.clients = 6;
    o.threads = 2;
    o.seconds = 0.3;
    return o;
}

// Every event reaches every client, the sender included, and every delay is one from another
// client.
void expectEveryEventEverywhere(const CLoadReport& r)
{
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(0u, r.dropped + r.failed);
    EXPECT_EQ(0u, r.missing);
    EXPECT_GT(r.sent, 0u);
    EXPECT_EQ(r.sent * r.options.clients, r.received);
    EXPECT_EQ(r.sent * (r.options.clients - 1), r.latency.count());
}

TEST(LoadRun, AtTheBareRelayEveryClientGetsEveryEventOnce)
{
    CRelayProcess relay;
    CLoadOptions o = shortRun(tProtocol::Relay, relay.port());
    o.rate = 0;
    o.inFlight = 4;
    expectEveryEventEverywhere(CLoadRun(o).execute());
}

TEST(LoadRun, AtTheServerEveryClientGetsEveryRelay)
{
    const struct
    {
        tPackets packets;
        double rate;
        unsigned inFlight;
    } cases[] = {{tPackets::Events, 0, 4}, {tPackets::Mixed, 20, 0}};
    for (const auto& c : cases)
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config["Zandrel.authenticator.name"] = "DummyAuthenticator";
        CServerProcess server(config);
        ASSERT_TRUE(server.startAndWaitReady()) << server.rawLog();
        CLoadOptions o = shortRun(tProtocol::Zandrel, server.port());
        o.packets = c.packets;
        o.rate = c.rate;
        o.inFlight = c.inFlight;
        const CLoadReport r = CLoadRun(o).execute();
        if (c.packets == tPackets::Events)
            expectEveryEventEverywhere(r);
        else
        {
            // Avatar positions do not come back to their sender.
            EXPECT_TRUE(r.errors.empty());
            EXPECT_EQ(0u, r.missing);
            EXPECT_EQ(r.sent * (o.clients - 1), r.latency.count());
        }
        EXPECT_EQ(0, server.interrupt());
    }
}

TEST(LoadRun, StormCountsEveryClientGreetedOrLoggedIn)
{
    for (const tStorm storm : {tStorm::Hello, tStorm::Login})
    {
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config["Zandrel.authenticator.name"] = "DummyAuthenticator";
        CServerProcess server(config);
        ASSERT_TRUE(server.startAndWaitReady()) << server.rawLog();
        CLoadOptions o = shortRun(tProtocol::Zandrel, server.port());
        o.storm = storm;
        o.clients = 40;  // within the listen backlog: no connect waits for a retransmitted SYN
        const CLoadReport r = CLoadRun(o).execute();
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        ASSERT_EQ(o.clients, r.readySeconds.size());
        EXPECT_LE(r.readySeconds.front(), r.readySeconds.back());
        EXPECT_EQ(0u, r.sent);
        EXPECT_EQ(0, server.interrupt());
        // Greeted clients leave without a goodbye, which the server would take as a violation.
        for (const CServerProcess::LogLine& line : server.log())
            EXPECT_NE("Critical", line.priority) << line.text;
    }
}

// Reads from the socket until `bytes` bytes have come or the time-out passes.
Bytes readBytes(Poco::Net::StreamSocket& s, std::size_t bytes)
{
    Bytes got;
    s.setReceiveTimeout(Poco::Timespan(10, 0));
    std::uint8_t buffer[256];
    while (got.size() < bytes)
    {
        const int n = s.receiveBytes(buffer, static_cast<int>(std::min(sizeof buffer, bytes - got.size())));
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

TEST(BareRelay, PassesWholeFramesToEveryClientInTheOrderTheyEnded)
{
    CRelayProcess relay;
    const Poco::Net::SocketAddress address("127.0.0.1", relay.port());
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    // Each client joins once the relay has passed its own frame back to it: all are in then.
    const Bytes hi = {'h', 'i', 0, 0};
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back(std::make_unique<Poco::Net::StreamSocket>(address));
        clients.back()->sendBytes(hi.data(), static_cast<int>(hi.size()));
        for (std::size_t c = 0; c < clients.size(); ++c)
            ASSERT_EQ(hi, readBytes(*clients[c], hi.size())) << "client " << c;
    }

    // A frame with escaped zeros sent in two pieces, and another whole while the first waits.
    const Bytes split = {1, 0, 3, 2, 0, 0};
    const Bytes whole = {9, 9, 0, 0};
    clients[0]->sendBytes(split.data(), 2);
    clients[1]->sendBytes(whole.data(), static_cast<int>(whole.size()));
    ASSERT_EQ(whole, readBytes(*clients[2], whole.size()));
    clients[0]->sendBytes(split.data() + 2, static_cast<int>(split.size() - 2));
    Bytes expected = whole;
    expected.insert(expected.end(), split.begin(), split.end());
    EXPECT_EQ(split, readBytes(*clients[2], split.size()));
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(expected, readBytes(*clients[static_cast<std::size_t>(c)], expected.size())) << "client " << c;
}
}  // namespace
