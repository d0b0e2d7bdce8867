#pragma once

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/Logger.h>

class CLogger;
namespace Poco::Util
{
class AbstractConfiguration;
}

// The process's signals. One thread of its own takes them with sigwait, so that a signal never
// interrupts another thread and never ends the process through its default action:
//
// - SIGTERM, SIGINT and SIGQUIT ask the server to terminate.
//   - During start-up (before beginServing) the process ends at once, as the signal's default
//     action would end it: nothing has been served yet, and a start-up that hangs (a database
//     that does not answer) must still be stoppable.
//   - From beginServing on, the first request ends waitForTermination on the main thread, which
//     shuts the server down in order. Each further request runs the termination-again hooks
//     (a drain that waits for an unreachable database gives up, for instance).
// - SIGHUP closes every log file (see makeLogFilesReopenable) and opens a fresh one of the same name (logrotate renames the
//   file first), logs one line, then runs the reload hooks (password file, certificates, ...).
// - SIGUSR1 reopens the log files only, as nginx and NATS do on it; SIGUSR2 is logged and
//   otherwise ignored. Neither ends the server.
// With POCO_ENABLE_DEBUGGER set, SIGINT is left to the debugger, as the framework does.
//
// Threads: construct on the main thread before any other thread starts. The signals are
// blocked in the constructing thread, and every thread started later inherits the mask, so only
// the signal thread ever takes them. Hooks run on the signal thread, one at a time, never while
// another hook runs; they must be quick and must not wait for other threads (a hook that blocks
// delays every later signal, termination included). A hook's exception is caught and logged
// at error priority with the hook's name; the server goes on. The signal thread logs through a
// logger of its own, which it hands to the reload hooks.
class CSignalHandler
{
public:
    // A hook stays registered while its registration lives. Destroying the registration waits
    // while the hook runs, so once it is gone the hook is neither running nor called again;
    // destroy it before whatever the hook uses (never from inside a hook). It must not outlive
    // the handler.
    class CRegistration
    {
    public:
        CRegistration() = default;
        CRegistration(CRegistration&& other) noexcept;
        CRegistration& operator=(CRegistration&& other) noexcept;
        ~CRegistration();
        CRegistration(const CRegistration&) = delete;
        CRegistration& operator=(const CRegistration&) = delete;

    private:
        friend class CSignalHandler;
        CRegistration(CSignalHandler* handler, std::uint64_t id) : mHandler(handler), mId(id) {}
        void release();

        CSignalHandler* mHandler = nullptr;
        std::uint64_t mId = 0;
    };

    using tReloadHook = std::function<void(CLogger& log)>;
    using tTerminationAgainHook = std::function<void()>;

    // Has every "FileChannel" of the logging configuration built as a CReopenableFileChannel (the
    // same channel, which can also be reopened). Call before the logging configuration is applied.
    static void makeLogFilesReopenable(Poco::Util::AbstractConfiguration& config);

    // Blocks the signals in the calling thread and starts the signal thread, which logs to the
    // framework logger given (not owned; it lives as long as the framework's registry).
    explicit CSignalHandler(Poco::Logger& logger);
    // Ends the signal thread. The signals stay blocked: one that comes later waits unanswered
    // while the process ends.
    ~CSignalHandler();
    CSignalHandler(const CSignalHandler&) = delete;
    CSignalHandler& operator=(const CSignalHandler&) = delete;

    // Runs on every SIGHUP after the log files were reopened, in the order of registration.
    // `what` names what it reloads, for the error line ("password file"). Any thread.
    [[nodiscard]] CRegistration addReloadHook(std::string what, tReloadHook hook);
    // Runs on every termination request after the first; `what` names what the hook gives up at
    // once ("storage drain"). Any thread.
    [[nodiscard]] CRegistration addTerminationAgainHook(std::string what, tTerminationAgainHook hook);

    // From now on a termination request waits for waitForTermination instead of ending the
    // process. Main thread, before the threads that an orderly shutdown stops are started.
    void beginServing();
    // Waits for the first termination request after beginServing; returns its signal number.
    // Main thread, once.
    int waitForTermination();

private:
    struct CHook
    {
        std::string mWhat;
        tReloadHook mReload;             // set for a reload hook
        tTerminationAgainHook mAgain;    // set for a termination-again hook
    };

    void run();
    void reopenLogs(CLogger& log, const char* signalName);
    void runHooks(CLogger& log, bool reload);
    void terminationRequested(CLogger& log, int signalNumber);
    CRegistration add(CHook hook);
    void remove(std::uint64_t id);

    Poco::Logger& mLogger;
    sigset_t mSignals;
    std::thread mThread;

    // Guards the termination state below.
    std::mutex mMutex;
    std::condition_variable mRequested;
    bool mServing = false;
    int mRequest = 0;  // the first termination request's signal, 0 while none came
    bool mStopping = false;

    // Held while hooks run and while the table changes.
    std::mutex mHooksMutex;
    std::map<std::uint64_t, CHook> mHooks;
    std::uint64_t mNextId = 1;
};
