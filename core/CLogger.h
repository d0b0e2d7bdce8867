#pragma once

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <memory>
#include <string>
#include <vector>

// The system's one logger. Every log call of the server goes through it to the framework's
// logger, and it remembers whether anything was logged since the last separator, so that
// each block of lines (one network notification's, or one action of the storage worker) can be
// closed with "--".
//
// The flag is set before the level test: a line the level filters out still counts as logged.
//
// Blocks stay whole, and no thread ever waits for another thread's block to close. Every
// CLogger over the same framework logger shares one gate, under which every line reaches the
// channel:
// - a block is composed while it is open and written in one go, followed by "--", at its
//   separator. A Whole logger (the storage worker's) always composes; a Direct logger (the
//   application's, used by the main and the network thread) composes while a LogSeparatorGuard
//   is open over it, so that a notification's lines come out together;
// - a Direct logger's lines outside a guard (start-up, an accepted connection's first line)
//   are written at once, as they may stay open for long. A block of another logger that comes
//   while such lines are open closes them with "--" first, rather than wait for them.
// A separator with nothing to write before it is left out when the line before it is already
// the separator of another logger's block: two "--" never follow each other that way.
//
// Threads: one CLogger object is used by one thread at a time (the application's passes from
// the main thread to the network thread and back with the thread's start and join); distinct
// objects may log from distinct threads at once. Writing a block holds the gate only for the
// channel's own time. Log calls throw what the channel throws.
class CLogger
{
public:
    enum class tBlocks
    {
        Direct,  // each line written at once
        Whole,   // lines kept until the separator, then written with it at once
    };

    explicit CLogger(Poco::Logger& logger, tBlocks blocks = tBlocks::Direct);
    // Writes the lines it still keeps, without a separator (a failing channel loses them).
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

    // Writes the composed lines and "--" at information priority when anything was logged since
    // the last separator, then clears the flag. Returns whether a separator was due.
    bool logSeparator();

    // A Direct logger composes its lines from the first open to the last close (guards nest).
    void openBlock() { ++mGuards; }
    void closeBlock() { --mGuards; }

    // A Whole logger's kept lines, handed over instead of written: for lines logged on one
    // thread that must appear in a block of another (which logs them with log(message)). The
    // block ends without a separator. Nothing for a Direct logger.
    std::vector<Poco::Message> takeKept();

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

    bool composing() const { return mBlocks == tBlocks::Whole || mGuards > 0; }
    bool passes(Poco::Message::Priority priority) const;
    // Writes the line at once, or keeps it for the block.
    void take(Poco::Message message);
    // Writes the kept lines, then the separator when asked for, under the gate.
    void writeKept(bool separator);

    Poco::Logger& mLogger;
    const tBlocks mBlocks;
    const std::shared_ptr<CBlockGate> mGate;
    bool mLoggedSinceSeparator = false;
    unsigned mGuards = 0;
    // The lines of the block being composed that passed the level test.
    std::vector<Poco::Message> mKept;
};

// Opened at the start of each connection notification handler; closes the handler's block of
// log lines with a separator when it goes out of scope.
class LogSeparatorGuard
{
public:
    explicit LogSeparatorGuard(CLogger& logger) : mLogger(logger) { mLogger.openBlock(); }
    // A failing log channel must not end the process from a destructor: the block is lost.
    ~LogSeparatorGuard()
    {
        try
        {
            mLogger.logSeparator();
        }
        catch (...)
        {
        }
        mLogger.closeBlock();
    }
    LogSeparatorGuard(const LogSeparatorGuard&) = delete;
    LogSeparatorGuard& operator=(const LogSeparatorGuard&) = delete;

private:
    CLogger& mLogger;
};
