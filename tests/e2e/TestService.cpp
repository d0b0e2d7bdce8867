// Running under a service manager: the configuration file named on the command line and the
// readiness messages.

#include "tests/e2e/CServerProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

void writeProperties(const std::string& path, const CServerProcess::Config& config)
{
    std::ofstream file(path);
    for (const auto& [key, value] : config)
        file << key << " = " << value << "\n";
}

// The file named by --config is read instead of the one beside the executable, which here names
// an authenticator that does not exist and would stop the start-up.
TEST(ConfigOption, ReadsTheNamedFileInsteadOfTheOneBesideTheExecutable)
{
    CServerProcess server(CServerProcess::Config{{"Zandrel.authenticator.name", "Bogus"}});
    const CServerProcess::Config config = CServerProcess::loopbackConfig();
    const std::string file = server.directory() + "/scene.properties";
    writeProperties(file, config);
    server.start({"--config=" + file});
    ASSERT_GE(server.waitForLine("Zandrel Server: ready for requests..."), 0) << server.rawLog();
    const std::string binding =
        "Zandrel Server:   Binding to interface 127.0.0.1:" + config.at("Zandrel.port") + "...";
    EXPECT_GE(server.waitForLine(binding), 0) << server.rawLog();
    EXPECT_EQ(0, server.interrupt());
}

TEST(ConfigOption, AFileThatCannotBeReadEndsTheStartUpNamingIt)
{
    struct Case
    {
        std::string name;
        std::string text;  // nothing written when empty
    };
    for (const Case& c : {Case{"missing.properties", ""}, Case{"scene.conf", "Zandrel.port = 1\n"}})
    {
        CServerProcess server;
        const std::string file = server.directory() + "/" + c.name;
        if (!c.text.empty())
            std::ofstream(file) << c.text;
        server.start({"--config=" + file});
        EXPECT_EQ(70, server.waitForExit()) << c.name;
        const std::vector<CServerProcess::LogLine> log = server.log();
        ASSERT_EQ(1u, log.size()) << server.rawLog();
        EXPECT_EQ("Error", log[0].priority);
        EXPECT_NE(std::string::npos, log[0].text.find("--config=" + file)) << log[0].text;
    }
}

// A datagram socket in the test's place of systemd's: the server reports itself ready once it
// serves and stopping when asked to end.
TEST(Readiness, NotifySocketReceivesReadyThenStopping)
{
    CServerProcess server(CServerProcess::loopbackConfig());
    const std::string path = server.directory() + "/notify";
    const int socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(0, bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    timeval timeout{20, 0};
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // The child inherits the variable; the test's own environment is restored at once.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    server.start();
    unsetenv("NOTIFY_SOCKET");

    const auto receive = [socketFd] {
        char buffer[256] = {};
        const ssize_t length = recv(socketFd, buffer, sizeof buffer - 1, 0);
        return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
    };
    EXPECT_EQ("READY=1", receive());
    // Ready means serving: the line that says so is already there.
    EXPECT_GE(server.waitForLine("Zandrel Server: ready for requests..."), 0);
    kill(server.pid(), SIGTERM);
    EXPECT_EQ("STOPPING=1", receive());
    EXPECT_EQ(0, server.waitForExit());
    close(socketFd);
}

}  // namespace
