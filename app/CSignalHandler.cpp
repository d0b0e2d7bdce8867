/*
 * Runs the process's signal thread: the constructor blocks the termination, reload and user
 * signals in the calling thread and starts a thread that takes them one at a time with sigwait. A
 * termination signal either ends the process at once (before beginServing) or stores the first
 * request for waitForTermination; later requests run the termination-again hooks. SIGHUP and
 * SIGUSR1 reopen the reopenable file channels, and SIGHUP then runs the reload hooks. Hooks sit in
 * an id-keyed map under mHooksMutex, and a CRegistration erases its entry under the same mutex.
 * The destructor sets mStopping and wakes the thread with SIGUSR2.
 */
#include "app/CSignalHandler.h"

#include "core/CLogger.h"
#include "core/CReopenableFileChannel.h"

#include <Poco/Exception.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace
{

bool isTermination(int signalNumber)
{
    // Only signals that are in mSignals come back from sigwait, so SIGINT reaches this test only
    // when POCO_ENABLE_DEBUGGER is unset.
    return signalNumber == SIGTERM || signalNumber == SIGINT || signalNumber == SIGQUIT;
}

const char* nameOf(int signalNumber)
{
    switch (signalNumber)
    {
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
    }
}

// Ends the process as the signal's default action does, so that whoever sent it sees the
// process killed by it.
[[noreturn]] void endBySignal(int signalNumber)
{
    // The default action is restored first and the signal is then unblocked in this thread only,
    // so raise delivers it here and the default action ends the process. The _exit code follows
    // the shell convention (128 + 15 = 143 for SIGTERM) and is reached only if the raised signal
    // did not end the process.
    std::signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

}  // namespace

// The moved-from registration is left with a null handler, so its destructor removes nothing.
CSignalHandler::CRegistration::CRegistration(CRegistration&& other) noexcept
    : mHandler(std::exchange(other.mHandler, nullptr)), mId(other.mId)
{
}

CSignalHandler::CRegistration& CSignalHandler::CRegistration::operator=(CRegistration&& other) noexcept
{
    if (this != &other)
    {
        // The hook this registration held so far is removed before it takes over the other's.
        release();
        mHandler = std::exchange(other.mHandler, nullptr);
        mId = other.mId;
    }
    return *this;
}

CSignalHandler::CRegistration::~CRegistration()
{
    release();
}

void CSignalHandler::CRegistration::release()
{
    // remove locks mHooksMutex, which runHooks holds across its whole loop, and that lock is where
    // the wait for a running hook comes from.
    if (mHandler)
        mHandler->remove(mId);
    mHandler = nullptr;
}

void CSignalHandler::makeLogFilesReopenable(Poco::Util::AbstractConfiguration& config)
{
    CReopenableFileChannel::registerClass();
    // Channels are configured below "logging.channels", and a logger may also define one of its
    // own inline; every "class" key under "logging" names one.
    const std::function<void(const std::string&)> visit = [&config, &visit](const std::string& key) {
        Poco::Util::AbstractConfiguration::Keys names;
        config.keys(key, names);
        for (const std::string& name : names)
        {
            const std::string path = key + "." + name;
            // The raw value is compared before variable expansion, so only a literal FileChannel
            // matches.
            if (name == "class" && config.getRawString(path, "") == "FileChannel")
                config.setString(path, CReopenableFileChannel::kClassName);
            else
                visit(path);
        }
    };
    visit("logging");
}

CSignalHandler::CSignalHandler(Poco::Logger& logger) : mLogger(logger)
{
    sigemptyset(&mSignals);
    // The framework leaves SIGINT to a debugger when this is set; it must then not be blocked.
    if (!std::getenv("POCO_ENABLE_DEBUGGER"))
        sigaddset(&mSignals, SIGINT);
    for (int signalNumber : {SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&mSignals, signalNumber);
    // The mask is set before the thread starts, so the signal thread inherits it too; sigwait
    // needs the signals to be blocked there.
    pthread_sigmask(SIG_BLOCK, &mSignals, nullptr);
    mThread = std::thread([this] { run(); });
}

CSignalHandler::~CSignalHandler()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    // Any of the signals ends the thread's wait; it sees mStopping and leaves.
    pthread_kill(mThread.native_handle(), SIGUSR2);
    mThread.join();
}

CSignalHandler::CRegistration CSignalHandler::addReloadHook(std::string what, tReloadHook hook)
{
    return add(CHook{std::move(what), std::move(hook), nullptr});
}

CSignalHandler::CRegistration CSignalHandler::addTerminationAgainHook(std::string what,
                                                                      tTerminationAgainHook hook)
{
    return add(CHook{std::move(what), nullptr, std::move(hook)});
}

CSignalHandler::CRegistration CSignalHandler::add(CHook hook)
{
    std::lock_guard<std::mutex> lock(mHooksMutex);
    // Ids start at 1 and are never reused, so a late remove can never erase a newer hook. A
    // default-constructed registration has id 0 but no handler.
    const std::uint64_t id = mNextId++;
    mHooks.emplace(id, std::move(hook));
    return CRegistration(this, id);
}

void CSignalHandler::remove(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mHooksMutex);
    mHooks.erase(id);
}

void CSignalHandler::beginServing()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mServing = true;
}

int CSignalHandler::waitForTermination()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate also covers a request that arrived before this wait began, as well as spurious
    // wakeups.
    mRequested.wait(lock, [this] { return mRequest != 0; });
    return mRequest;
}

void CSignalHandler::run()
{
    // Its own logger: the application's belongs to the main and the network thread.
    CLogger log(mLogger);
    for (;;)
    {
        int signalNumber = 0;
        // A failed sigwait is simply retried.
        if (sigwait(&mSignals, &signalNumber) != 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // mStopping is checked before the signal is handled, so the destructor's SIGUSR2 is
            // never logged as ignored.
            if (mStopping)
                return;
        }
        // A failing log channel must not end the thread that takes the termination request.
        try
        {
            if (isTermination(signalNumber))
            {
                terminationRequested(log, signalNumber);
            }
            else if (signalNumber == SIGHUP)
            {
                reopenLogs(log, "SIGHUP");
                runHooks(log, true);
            }
            else if (signalNumber == SIGUSR1)
            {
                reopenLogs(log, "SIGUSR1");
            }
            else
            {
                log.information(CLogger::format("Zandrel Server: %s received and ignored.", nameOf(signalNumber)));
            }
            log.logSeparator();
        }
        catch (...)
        {
        }
    }
}

void CSignalHandler::terminationRequested(CLogger& log, int signalNumber)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mServing)
            endBySignal(signalNumber);
        // Only the first request after beginServing is stored and wakes the main thread; later
        // ones fall through to the hooks, which run outside mMutex.
        if (mRequest == 0)
        {
            mRequest = signalNumber;
            mRequested.notify_all();
            return;
        }
    }
    log.information(CLogger::format("Zandrel Server: %s received while shutting down.", nameOf(signalNumber)));
    runHooks(log, false);
}

void CSignalHandler::reopenLogs(CLogger& log, const char* signalName)
{
    std::vector<std::string> failures;
    // reopenAll returns how many files it reopened and appends one text for each file it could not
    // reopen.
    const unsigned reopened = CReopenableFileChannel::reopenAll(failures);
    // Logged after the reopening, so that it is the first line of the fresh files.
    log.information(CLogger::format("Zandrel Server: %s received, %u log files reopened.", signalName, reopened));
    for (const std::string& failure : failures)
        log.error("Zandrel Server: Cannot reopen the log file " + failure);
}

void CSignalHandler::runHooks(CLogger& log, bool reload)
{
    std::lock_guard<std::mutex> lock(mHooksMutex);
    for (auto& entry : mHooks)
    {
        CHook& hook = entry.second;
        // Each hook has only one of its two functions set, so a pass runs only the hooks of its
        // kind, in id order, which is registration order.
        if (reload ? !hook.mReload : !hook.mAgain)
            continue;
        const auto failed = [&log, &hook, reload](const std::string& reason) {
            log.error(CLogger::format(reload ? "Zandrel Server: Reloading the %s failed: %s"
                                             : "Zandrel Server: Giving up the %s at once failed: %s",
                                      hook.mWhat.c_str(), reason.c_str()));
        };
        try
        {
            if (reload)
                hook.mReload(log);
            else
                hook.mAgain();
        }
        catch (const Poco::Exception& e)
        {
            failed(e.displayText());
        }
        catch (const std::exception& e)
        {
            failed(e.what());
        }
        catch (...)
        {
            failed("unknown error");
        }
    }
}
