#pragma once

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <string>

// The system's one logger. Every log call of the server goes through it to the framework's
// logger, and it remembers whether anything was logged since the last separator line, so that
// each network notification's block of lines can be closed with "--".
//
// The flag is set before the level test: a line the level filters out still counts as logged.
// Not thread-safe: the main thread logs only while the network thread does not run.
class CLogger
{
public:
    explicit CLogger(Poco::Logger& logger);

    // Logs a text at the priority (framework numbering: 1 fatal ... 6 information ... 8 trace).
    // The system's own code uses the calls below; only the authenticator plug-in's log callback
    // passes priorities of its own choosing here.
    void log(const std::string& text, Poco::Message::Priority priority);
    // Logs a prepared message, keeping its own source and priority.
    void log(const Poco::Message& message);

    void fatal(const std::string& text) { log(text, Poco::Message::PRIO_FATAL); }
    void critical(const std::string& text) { log(text, Poco::Message::PRIO_CRITICAL); }
    void error(const std::string& text) { log(text, Poco::Message::PRIO_ERROR); }
    void warning(const std::string& text) { log(text, Poco::Message::PRIO_WARNING); }
    void information(const std::string& text) { log(text, Poco::Message::PRIO_INFORMATION); }

    // Writes "--" at information priority when anything was logged since the last separator,
    // then clears the flag. Returns whether a separator was due.
    bool logSeparator();

    bool loggedSinceSeparator() const { return mLoggedSinceSeparator; }
    // The framework logger written to; not owned, it lives as long as the framework's registry.
    Poco::Logger& framework() const { return mLogger; }

    // printf-style formatting for log lines ("Zandrel Server: Number of users in session: %u").
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    Poco::Logger& mLogger;
    bool mLoggedSinceSeparator = false;
};

// Opened at the start of each connection notification handler; closes the handler's block of
// log lines with a separator when it goes out of scope.
class LogSeparatorGuard
{
public:
    explicit LogSeparatorGuard(CLogger& logger) : mLogger(logger) {}
    // A failing log channel must not end the process from a destructor: the separator is lost.
    ~LogSeparatorGuard()
    {
        try
        {
            mLogger.logSeparator();
        }
        catch (...)
        {
        }
    }
    LogSeparatorGuard(const LogSeparatorGuard&) = delete;
    LogSeparatorGuard& operator=(const LogSeparatorGuard&) = delete;

private:
    CLogger& mLogger;
};
