#pragma once

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// The system's one logger. Every log call of the server goes through it to the framework's
// logger, and it remembers whether anything was logged since the last separator line, so that
// each block of lines (one network notification's, or one action of the storage worker) can be
// closed with "--".
//
// The flag is set before the level test: a line the level filters out still counts as logged.
//
// Blocks stay whole. Every CLogger over the same framework logger shares one gate:
// - a Direct logger (the application's, used by the main and the network thread) writes each line
//   at once; its block is open from its first line to its separator;
// - a Whole logger (the storage worker's) keeps its lines and writes them, followed by "--", in
//   one go at its separator, at a moment when no Direct block is open, so its block never lands
//   between the lines of another and no other line lands inside it.
// The gate is touched only at the first line of a block and at its separator: a notification
// that logs nothing costs no lock.
//
// Threads: one CLogger object is used by one thread at a time (the application's passes from
// the main thread to the network thread and back with the thread's start and join); distinct
// objects may log from distinct threads at once. A Whole logger's separator waits while a Direct
// block is open, unless stopWaitingForOpenBlocks was called. Log calls throw what the channel
// throws.
class CLogger
{
public:
    enum class tBlocks
    {
        Direct,  // each line written at once
        Whole,   // lines kept until the separator, then written with it at once
    };

    explicit CLogger(Poco::Logger& logger, tBlocks blocks = tBlocks::Direct);
    // Closes an open block without a separator; a Whole logger writes the lines it still keeps
    // without waiting (a failing channel loses them).
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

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
    // then clears the flag. Returns whether a separator was due. A Whole logger writes its kept
    // lines first, waiting until no Direct block is open.
    bool logSeparator();

    // From now on a Whole logger's separator no longer waits for open Direct blocks: the threads
    // that log through them have ended or wait for this one (shutdown). Any thread.
    void stopWaitingForOpenBlocks();

    bool loggedSinceSeparator() const { return mLoggedSinceSeparator; }
    // The framework logger written to; not owned, it lives as long as the framework's registry.
    Poco::Logger& framework() const { return mLogger; }

    // A client's text (a user name) for a log line: line ends and other control characters as
    // \xNN, so that it cannot start a line of its own, which log readers and tools that act on
    // lines (fail2ban) would take for the server's. Tabs stay.
    static std::string oneLine(const std::string& text);
    // The text in double quotes with '"' and '\\' escaped by a backslash, on one line as above:
    // a value that a reader can always tell from the text around it.
    static std::string quote(const std::string& text);

    // printf-style formatting for log lines ("Zandrel Server: Number of users in session: %u").
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    class CBlockGate;

    // Sets the flag; the first line of a Direct block registers the block with the gate.
    void beginLine();
    void writeKept(bool wait);
    // A Direct block ends: Whole blocks that wait for it may go.
    void closeDirectBlock();

    Poco::Logger& mLogger;
    const tBlocks mBlocks;
    const std::shared_ptr<CBlockGate> mGate;
    bool mLoggedSinceSeparator = false;
    // Whole: the lines of the open block that passed the level test.
    std::vector<Poco::Message> mKept;
    std::atomic<bool> mWaitForOpenBlocks{true};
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
