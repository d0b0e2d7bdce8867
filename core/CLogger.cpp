#include "core/CLogger.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

CLogger::CLogger(Poco::Logger& logger) : mLogger(logger) {}

void CLogger::log(const std::string& text, Poco::Message::Priority priority)
{
    mLoggedSinceSeparator = true;
    if (mLogger.getLevel() >= static_cast<int>(priority) && mLogger.getChannel())
        mLogger.log(Poco::Message(mLogger.name(), text, priority));
}

void CLogger::log(const Poco::Message& message)
{
    mLoggedSinceSeparator = true;
    if (mLogger.getLevel() >= static_cast<int>(message.getPriority()) && mLogger.getChannel())
        mLogger.log(message);
}

bool CLogger::logSeparator()
{
    if (!mLoggedSinceSeparator)
        return false;
    information("--");
    mLoggedSinceSeparator = false;
    return true;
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
