/*
 * Runs the built server as a child process for end-to-end tests, each in its own temporary
 * directory. The constructor makes the directory, links the binary into it under a fixed name and
 * writes the properties file from the config. `start` forks and execs with stdout and stderr sent
 * to files in that directory. The wait methods then poll: `hasEnded` reaps the child without
 * blocking, and `log` re-reads and parses stderr on each call. The destructor kills and reaps any
 * child still running, then removes the directory.
 */
#include "tests/e2e/CServerProcess.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char* const kExecutableName = "zandrel-server";
const auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

CServerProcess::Config CServerProcess::loopbackConfig()
{
    // The port comes from `freePort`, so concurrent tests each get their own.
    return {{"Zandrel.interface", "127.0.0.1"}, {"Zandrel.port", std::to_string(freePort())}};
}

std::uint16_t CServerProcess::freePort()
{
    // Binding port 0 lets the OS pick an unused port. The probe socket is closed when the function
    // returns, so the port is free again for the server to take.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

CServerProcess::CServerProcess() : CServerProcess(Config{})
{
}

CServerProcess::CServerProcess(const Config& config) : mConfig(config)
{
    char pattern[] = "/tmp/zandrel-e2e-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot create a temporary directory");
    mDirectory = pattern;
    // A link keeps the binary's own name, so that the configuration beside it is found.
    std::filesystem::create_symlink(ZANDREL_SERVER_PATH, mDirectory + "/" + kExecutableName);
    // With an empty config no properties file is written at all.
    if (!mConfig.empty())
    {
        std::ofstream file(mDirectory + "/" + kExecutableName + ".properties");
        for (const auto& [key, value] : mConfig)
            file << key << " = " << value << "\n";
    }
}

CServerProcess::~CServerProcess()
{
    if (mPid > 0)
    {
        // `SIGKILL` followed by `waitpid` ends the child and reaps it, so no zombie is left. The
        // `error_code` overload keeps the destructor from throwing.
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
}

void CServerProcess::start(const std::vector<std::string>& args)
{
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed.
    const std::string executable = mDirectory + "/" + kExecutableName;
    const std::string outPath = mDirectory + "/stdout.txt";
    const std::string errPath = mDirectory + "/stderr.txt";
    // The launcher words come first, so `program` is the launcher when one is set and the server
    // path is then just an argument. `argv` points into `argStrings`, which stays alive through
    // `execv` in the child.
    std::vector<std::string> argStrings = mLauncher;
    argStrings.push_back(executable);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    const std::string program = argStrings.front();
    std::vector<char*> argv;
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit code 127 marks a child that could not redirect its output or enter the directory.
        // `chdir` makes relative paths such as the properties file resolve in the temporary
        // directory.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(mDirectory.c_str()) != 0)
            _exit(127);
        // `execv` returns only on failure, which also ends with 127.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    mPid = pid;
}

bool CServerProcess::startAndWaitReady()
{
    start();
    // Returns false if the server exits or the timeout passes before the ready line appears.
    return waitForLine("Zandrel Server: ready for requests...") >= 0;
}

// Returns the index of the first log text equal to `text` at or after `from`, or -1. A caller can
// pass a previous index plus one to wait for a later repeat.
int CServerProcess::waitForLine(const std::string& text, std::size_t from,
                                std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Checked before the log is read, so that the last lines of an ended server count.
        const bool ended = hasEnded();
        const std::vector<std::string> texts = logTexts();
        for (std::size_t i = from; i < texts.size(); ++i)
            if (texts[i] == text)
                return static_cast<int>(i);
        if (ended || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(kPollInterval);
    }
}

int CServerProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!hasEnded())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(kPollInterval);
    }
    return mExitCode;
}

bool CServerProcess::hasEnded()
{
    if (mPid <= 0)
        return true;
    int status = 0;
    // `WNOHANG` returns at once. Any result other than this pid means the child is still running,
    // or could not be reaped.
    if (waitpid(mPid, &status, WNOHANG) != mPid)
        return false;
    // Once reaped the pid is cleared, so later calls return true without calling `waitpid` again.
    // A child ended by a signal gets exit code -1.
    mPid = -1;
    mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

int CServerProcess::interrupt(int signalNumber)
{
    // The signal is sent only while a child is running; either way the result is `waitForExit`'s.
    if (mPid > 0)
        kill(mPid, signalNumber);
    return waitForExit();
}

std::vector<CServerProcess::LogLine> CServerProcess::log() const
{
    // The default log format: "YYYY-MM-DD HH:MM:SS.mmm [Priority] text". Parsed by hand, as a
    // byte dump line can be longer than a regular expression engine copes with. A line that is
    // still being written (no line end yet) is left for the next call.
    const std::size_t stampLength = 24;
    // The stamp "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters, so '[' sits at index 24 and the
    // priority starts at 25. A line shorter than 27 characters, or one without a dash at index 4,
    // is skipped.
    std::vector<LogLine> lines;
    const std::string raw = rawLog();
    std::size_t start = 0;
    for (std::size_t end = raw.find('\n'); end != std::string::npos; start = end + 1, end = raw.find('\n', start))
    {
        const std::string line = raw.substr(start, end - start);
        // The search for "] " starts at the stamp, so the first closing bracket after the priority
        // ends it and later brackets stay in the text.
        const std::size_t close = line.find("] ", stampLength);
        if (line.size() < stampLength + 3 || line[4] != '-' || line[stampLength] != '[' || close == std::string::npos)
            continue;
        lines.push_back({line.substr(stampLength + 1, close - stampLength - 1), line.substr(close + 2)});
    }
    return lines;
}

std::vector<std::string> CServerProcess::logTexts() const
{
    std::vector<std::string> texts;
    for (const LogLine& line : log())
        texts.push_back(line.text);
    return texts;
}

std::string CServerProcess::standardOutput() const
{
    return readFile("stdout.txt");
}

std::string CServerProcess::rawLog() const
{
    return readFile("stderr.txt");
}

std::uint16_t CServerProcess::port() const
{
    const auto it = mConfig.find("Zandrel.port");
    // Gives 0 when the config has no port. `stoul` throws if the configured value is not a number.
    return it == mConfig.end() ? 0 : static_cast<std::uint16_t>(std::stoul(it->second));
}

std::string CServerProcess::readFile(const std::string& name) const
{
    std::ifstream file(mDirectory + "/" + name, std::ios::binary);
    std::ostringstream content;
    // A missing file yields an empty string, since nothing is read from the unopened stream.
    content << file.rdbuf();
    return content.str();
}
