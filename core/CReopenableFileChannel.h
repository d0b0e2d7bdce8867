#pragma once

#include <Poco/FileChannel.h>

#include <mutex>
#include <string>
#include <vector>

// The log's file channel: the framework's FileChannel, with every property of it, that can also
// close its file and open a fresh one of the same name while other threads log. That is what
// logrotate needs: it renames the file, and the server must go on writing to a new file of the
// old name, not to the renamed one.
//
// The framework's channel opens its file lazily inside log() before it takes its own lock, so
// closing it from another thread could pull the file from under a writer; here one lock covers
// both a line and a reopen.
//
// Every channel of this class that exists is listed, so that reopenAll can reach the channels
// that the logging configuration built. Any thread.
class CReopenableFileChannel : public Poco::FileChannel
{
public:
    // The class name the logging configuration uses for it ("logging.channels.NAME.class").
    static const char* const kClassName;

    CReopenableFileChannel();
    ~CReopenableFileChannel() override;

    void log(const Poco::Message& message) override;
    // Closes the file and opens its path again; throws the framework's file exception when the
    // path cannot be opened (the next line tries again).
    void reopen();

    // Makes the class known to the framework's logging factory under kClassName; once per process
    // is enough, later calls do nothing.
    static void registerClass();
    // Reopens every channel of this class. Returns how many were reopened; for each that failed,
    // its path and the reason go to `failures`.
    static unsigned reopenAll(std::vector<std::string>& failures);

private:
    std::mutex mMutex;
};
