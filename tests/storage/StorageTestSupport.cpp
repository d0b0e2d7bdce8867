/*
 * Helpers shared by the storage tests. bytes and hex convert between hex text and bytes, raw
 * builds a CFieldValue straight from its members, describe prints every member so that two values
 * compare as text, and variable wraps a value in a CStateVar under a stream name and a variable
 * name. CRecordingChannel collects log lines under a mutex. CRecordingLogger attaches one to a
 * uniquely named Poco logger for its lifetime and detaches and destroys that logger in its
 * destructor.
 */
#include "tests/storage/StorageTestSupport.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace storagetest
{

std::vector<uint8_t> bytes(const std::string& hexText)
{
    std::vector<uint8_t> result;
    std::string digits;
    for (const char c : hexText)
        if (c != ' ')
            digits += c;
    // Blanks are removed first, so "0 9" and "09" give the same byte. An odd number of digits is
    // refused rather than read as half a byte.
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits: " + hexText);
    for (std::size_t i = 0; i < digits.size(); i += 2)
        result.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return result;
}

std::string hex(const uint8_t* data, std::size_t size)
{
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < size; ++i)
    {
        // Four chars hold two hex digits and the terminator. A blank goes between bytes but not
        // before the first, so {0x09, 0x3F} gives "09 3F", and no bytes give an empty string.
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        if (!text.empty())
            text += ' ';
        text += digits;
    }
    return text;
}

std::string hex(const std::vector<uint8_t>& data)
{
    return hex(data.data(), data.size());
}

CFieldValue raw(tDataType type, int32_t count, const std::string& hexBytes)
{
    CFieldValue value(type);
    value.mCount = count;
    value.mBytes = bytes(hexBytes);
    return value;
}

std::string describe(const CFieldValue& value)
{
    std::ostringstream text;
    text << "type " << static_cast<int>(value.mType) << ", count " << value.mCount << ", bytes ["
         << hex(value.mBytes) << "], string \"" << value.mString << "\", strings {";
    for (const std::string& s : value.mStrings)
        text << '"' << s << "\" ";
    text << '}';
    return text.str();
}

CRefPtr<CStateVar> variable(const std::string& stream, const std::string& name, CFieldValue value)
{
    CRefPtr<CStateVar> result(CStateVar::create(std::string(), value.mType));
    // create returns null for a type without a variable class; that null goes back before any
    // member is used, and callers check it.
    if (result.isNull())
        return result;
    result->assignValue(value);
    result->setNames(stream, name);
    return result;
}

void CRecordingChannel::log(const Poco::Message& message)
{
    static const char kLetters[] = "?FCEWNIDT";
    const int priority = message.getPriority();
    // Priorities 1 (fatal) to 8 (trace) index the table, and any other value gets '?'. The lock
    // serialises appends from a storage's worker thread and reads from the test thread.
    const char letter = priority >= 1 && priority <= 8 ? kLetters[priority] : '?';
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(std::string(1, letter) + " " + message.getText());
}

std::vector<std::string> CRecordingChannel::lines() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

namespace
{
std::string freshLoggerName()
{
    // The atomic counter gives each recorder its own logger name, so Logger::get never hands back
    // a logger that an earlier recorder still holds.
    static std::atomic<int> counter{0};
    return "storage-test-" + std::to_string(++counter);
}
}  // namespace

CRecordingLogger::CRecordingLogger()
    : mChannel(new CRecordingChannel), mFrameworkLogger(Poco::Logger::get(freshLoggerName())),
      mLogger(mFrameworkLogger)
{
    mFrameworkLogger.setChannel(mChannel);
    // PRIO_TRACE is Poco's lowest priority, so messages of every priority reach the channel.
    mFrameworkLogger.setLevel(Poco::Message::PRIO_TRACE);
}

CRecordingLogger::~CRecordingLogger()
{
    const std::string name = mFrameworkLogger.name();
    // The name is copied first because the reference is not used after destroy. Detaching releases
    // the logger's hold on the channel, and destroy removes the name from Poco's registry.
    mFrameworkLogger.setChannel(nullptr);
    Poco::Logger::destroy(name);
}

}  // namespace storagetest

// gtest calls this for parameters and failed assertions on CFieldValue, so they show describe's
// text.
void PrintTo(const CFieldValue& value, std::ostream* os)
{
    *os << storagetest::describe(value);
}
