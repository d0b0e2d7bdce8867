#include "core/CLogger.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

namespace
{
bool breaksLine(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

void appendHex(std::string& out, unsigned char c)
{
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

}  // namespace

// Shared by every CLogger over one framework logger.
class CLogger::CBlockGate
{
public:
    // The gate of the framework logger, made on first use; dropped with its last CLogger.
    static std::shared_ptr<CBlockGate> of(Poco::Logger& logger)
    {
        static std::mutex registryMutex;
        static std::map<const Poco::Logger*, std::weak_ptr<CBlockGate>> registry;
        std::lock_guard<std::mutex> lock(registryMutex);
        std::weak_ptr<CBlockGate>& entry = registry[&logger];
        std::shared_ptr<CBlockGate> gate = entry.lock();
        if (!gate)
        {
            gate = std::make_shared<CBlockGate>();
            entry = gate;
        }
        return gate;
    }

    // Held while a Whole block is written, and to change the counts.
    std::mutex mMutex;
    std::condition_variable mClosed;
    unsigned mOpenDirectBlocks = 0;
    unsigned mWaitingWholeBlocks = 0;
};

CLogger::CLogger(Poco::Logger& logger, tBlocks blocks)
    : mLogger(logger), mBlocks(blocks), mGate(CBlockGate::of(logger))
{
}

CLogger::~CLogger()
{
    if (mBlocks == tBlocks::Whole)
    {
        try
        {
            writeKept(false);
        }
        catch (...)
        {
            // A destructor must not throw; the channel that failed cannot take the lines anyway.
        }
    }
    else if (mLoggedSinceSeparator)
    {
        closeDirectBlock();
    }
}

void CLogger::beginLine()
{
    // Only the first line of a block reaches the gate; the lines after it and the relay path
    // test the flag alone.
    if (mLoggedSinceSeparator)
        return;
    if (mBlocks == tBlocks::Direct)
    {
        // Taking the mutex also waits for a Whole block that is being written.
        std::lock_guard<std::mutex> lock(mGate->mMutex);
        ++mGate->mOpenDirectBlocks;
    }
    mLoggedSinceSeparator = true;
}

void CLogger::log(const std::string& text, Poco::Message::Priority priority)
{
    beginLine();
    if (mLogger.getLevel() < static_cast<int>(priority) || !mLogger.getChannel())
        return;
    if (mBlocks == tBlocks::Whole)
        mKept.emplace_back(mLogger.name(), text, priority);
    else
        mLogger.log(Poco::Message(mLogger.name(), text, priority));
}

void CLogger::log(const Poco::Message& message)
{
    beginLine();
    if (mLogger.getLevel() < static_cast<int>(message.getPriority()) || !mLogger.getChannel())
        return;
    if (mBlocks == tBlocks::Whole)
        mKept.push_back(message);
    else
        mLogger.log(message);
}

std::string CLogger::oneLine(const std::string& text)
{
    std::string line;
    for (const char c : text)
    {
        if (breaksLine(static_cast<unsigned char>(c)))
            appendHex(line, static_cast<unsigned char>(c));
        else
            line += c;
    }
    return line;
}

std::string CLogger::quote(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return oneLine(quoted) + '"';
}

bool CLogger::logSeparator()
{
    if (!mLoggedSinceSeparator)
        return false;
    information("--");
    if (mBlocks == tBlocks::Whole)
    {
        writeKept(true);
    }
    else
    {
        closeDirectBlock();
    }
    mLoggedSinceSeparator = false;
    return true;
}

void CLogger::closeDirectBlock()
{
    std::lock_guard<std::mutex> lock(mGate->mMutex);
    --mGate->mOpenDirectBlocks;
    if (mGate->mWaitingWholeBlocks > 0)
        mGate->mClosed.notify_all();
}

void CLogger::writeKept(bool wait)
{
    if (mKept.empty())
        return;
    std::vector<Poco::Message> kept;
    kept.swap(mKept);
    std::unique_lock<std::mutex> lock(mGate->mMutex);
    if (wait)
    {
        ++mGate->mWaitingWholeBlocks;
        mGate->mClosed.wait(lock, [this] { return mGate->mOpenDirectBlocks == 0 || !mWaitForOpenBlocks; });
        --mGate->mWaitingWholeBlocks;
    }
    // Written under the gate's mutex: a Direct logger cannot begin a block meanwhile.
    for (const Poco::Message& message : kept)
        if (mLogger.getChannel())
            mLogger.log(message);
}

void CLogger::stopWaitingForOpenBlocks()
{
    mWaitForOpenBlocks = false;
    std::lock_guard<std::mutex> lock(mGate->mMutex);
    mGate->mClosed.notify_all();
}

std::string CLogger::format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (length > 0)
    {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}
