#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// One run of the real server binary for an end-to-end test: a temporary directory with a link
// to the binary and, when asked for, its "zandrel-server.properties" beside it; standard output
// and the log (standard error) captured in files there. The destructor kills a server that is
// still running and removes the directory.
class CServerProcess
{
public:
    struct LogLine
    {
        std::string priority;  // "Information", "Critical", ...
        std::string text;
    };

    using Config = std::map<std::string, std::string>;

    // A configuration that listens on a free loopback port.
    static Config loopbackConfig();
    // A port that nothing listens on right now.
    static std::uint16_t freePort();

    // Without a configuration no file is written (the server runs on its defaults).
    CServerProcess();
    explicit CServerProcess(const Config& config);
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // A command that start() runs the binary through, such as {"/usr/bin/prlimit",
    // "--nofile=64:64"}: the binary's path and arguments follow it. The first word is an
    // absolute path. The command must exec the binary, so that pid() stays the server's.
    void setLauncher(std::vector<std::string> command) { mLauncher = std::move(command); }
    // Starts the binary from the temporary directory with these arguments.
    void start(const std::vector<std::string>& args = {});
    // Starts it and waits until it has logged "Zandrel Server: ready for requests..."; false if
    // it did not within the time-out (the test then fails on its own message).
    bool startAndWaitReady();

    // Waits until a log line has exactly this text (counting from the start of the log, or from
    // line `from`). Returns its index, or -1 after the time-out or when the server has ended
    // without logging it.
    int waitForLine(const std::string& text, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the process has ended; its exit code, or -1 after the time-out (or when it was
    // ended by a signal).
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends the signal (by default the console's interrupt), then waitForExit.
    int interrupt(int signalNumber = SIGINT);

    std::vector<LogLine> log() const;
    // The text of every log line, in order.
    std::vector<std::string> logTexts() const;
    std::string standardOutput() const;
    std::string rawLog() const;

    const Config& config() const { return mConfig; }
    // The configured "Zandrel.port" as a number (0 when there is none).
    std::uint16_t port() const;
    const std::string& directory() const { return mDirectory; }
    // The running server's process id; -1 before start and once it has ended.
    pid_t pid() const { return mPid; }

private:
    // Collects the exit code when the process has ended.
    bool hasEnded();
    std::string readFile(const std::string& name) const;

    Config mConfig;
    std::vector<std::string> mLauncher;
    std::string mDirectory;
    pid_t mPid = -1;
    int mExitCode = -1;
};
