#include "core/CLogger.h"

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

    // Held while anything is written to the channel.
    std::mutex mMutex;
    // Lines written at once and not yet followed by a separator, and whose they are (null when
    // that logger is gone).
    bool mLooseOpen = false;
    const CLogger* mLooseOwner = nullptr;
    // The last line written was the separator of this logger's block.
    const CLogger* mLastSeparatorOf = nullptr;
};

namespace
{

const char* const kSeparator = "--";

}  // namespace

CLogger::CLogger(Poco::Logger& logger, tBlocks blocks)
    : mLogger(logger), mBlocks(blocks), mGate(CBlockGate::of(logger))
{
}

CLogger::~CLogger()
{
    try
    {
        writeKept(false);
    }
    catch (...)
    {
        // A destructor must not throw; the channel that failed cannot take the lines anyway.
    }
    std::lock_guard<std::mutex> lock(mGate->mMutex);
    if (mGate->mLooseOwner == this)
        mGate->mLooseOwner = nullptr;
    if (mGate->mLastSeparatorOf == this)
        mGate->mLastSeparatorOf = nullptr;
}

bool CLogger::passes(Poco::Message::Priority priority) const
{
    return mLogger.getLevel() >= static_cast<int>(priority) && mLogger.getChannel();
}

void CLogger::take(Poco::Message message)
{
    if (composing())
    {
        mKept.push_back(std::move(message));
        return;
    }
    std::lock_guard<std::mutex> lock(mGate->mMutex);
    mGate->mLooseOpen = true;
    mGate->mLooseOwner = this;
    mGate->mLastSeparatorOf = nullptr;
    mLogger.log(message);
}

void CLogger::log(const std::string& text, Poco::Message::Priority priority)
{
    mLoggedSinceSeparator = true;
    if (passes(priority))
        take(Poco::Message(mLogger.name(), text, priority));
}

void CLogger::log(const Poco::Message& message)
{
    mLoggedSinceSeparator = true;
    if (passes(message.getPriority()))
        take(message);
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
    // Cleared first: a channel that fails loses the block, and the next one begins afresh.
    mLoggedSinceSeparator = false;
    writeKept(true);
    return true;
}

std::vector<Poco::Message> CLogger::takeKept()
{
    std::vector<Poco::Message> kept;
    if (mBlocks == tBlocks::Whole)
    {
        kept.swap(mKept);
        mLoggedSinceSeparator = false;
    }
    return kept;
}

void CLogger::writeKept(bool separator)
{
    if (mKept.empty() && !separator)
        return;
    std::vector<Poco::Message> kept;
    kept.swap(mKept);
    std::lock_guard<std::mutex> lock(mGate->mMutex);
    CBlockGate& gate = *mGate;
    const bool writeSeparator = passes(Poco::Message::PRIO_INFORMATION);
    if (!kept.empty())
    {
        // Lines of another block that were written at once and are still open end here.
        if (gate.mLooseOpen && gate.mLooseOwner != this && writeSeparator)
            mLogger.log(Poco::Message(mLogger.name(), kSeparator, Poco::Message::PRIO_INFORMATION));
        gate.mLooseOpen = false;
        gate.mLastSeparatorOf = nullptr;
        for (const Poco::Message& message : kept)
            if (mLogger.getChannel())
                mLogger.log(message);
    }
    if (!separator)
        return;
    // With nothing of its own, a block that another block's separator closed needs none.
    if (kept.empty() && gate.mLastSeparatorOf != nullptr && gate.mLastSeparatorOf != this && !gate.mLooseOpen)
        return;
    if (writeSeparator)
        mLogger.log(Poco::Message(mLogger.name(), kSeparator, Poco::Message::PRIO_INFORMATION));
    gate.mLooseOpen = false;
    gate.mLastSeparatorOf = this;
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
