/*
 * Keeps a process-wide set of live file channels guarded by its own mutex, and serialises each
 * channel's log lines and reopens under a per-channel mutex. Construction and destruction add and
 * remove the channel under the registry lock. reopenAll walks the set under that same lock,
 * reopening each channel and collecting failures instead of stopping, so the registry lock is
 * taken before a channel's own.
 */
#include "core/CReopenableFileChannel.h"

#include <Poco/Exception.h>
#include <Poco/Instantiator.h>
#include <Poco/LoggingFactory.h>

#include <set>
#include <vector>

namespace
{

// The channels alive now: a channel is listed from its constructor to its destructor.
std::mutex& registryMutex()
{
    // A function-local static is built on first use, so a channel constructed during static
    // initialisation still finds the mutex.
    static std::mutex mutex;
    return mutex;
}

std::set<CReopenableFileChannel*>& registry()
{
    static std::set<CReopenableFileChannel*> channels;
    return channels;
}

}  // namespace

const char* const CReopenableFileChannel::kClassName = "ReopenableFileChannel";

CReopenableFileChannel::CReopenableFileChannel()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().insert(this);
}

CReopenableFileChannel::~CReopenableFileChannel()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(this);
}

void CReopenableFileChannel::log(const Poco::Message& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Poco::FileChannel::log(message);
}

void CReopenableFileChannel::reopen()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Both steps sit under mMutex, so no log line runs between close and open.
    close();
    open();
}

void CReopenableFileChannel::registerClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::LoggingFactory::defaultFactory().registerChannelClass(
            kClassName, new Poco::Instantiator<CReopenableFileChannel, Poco::Channel>);
    });
}

unsigned CReopenableFileChannel::reopenAll(std::vector<std::string>& failures)
{
    // Held throughout: a channel's destructor waits here before anything of it is gone.
    std::lock_guard<std::mutex> lock(registryMutex());
    unsigned reopened = 0;
    for (CReopenableFileChannel* channel : registry())
    {
        try
        {
            channel->reopen();
            ++reopened;
        }
        catch (const Poco::Exception& e)
        {
            // The failure is recorded and the loop goes on to the remaining channels.
            failures.push_back("\"" + channel->path() + "\": " + e.displayText());
        }
    }
    return reopened;
}
