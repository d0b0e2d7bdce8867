#pragma once

// Values, variables and a recording logger for the storage tests.

#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "state/CFieldValue.h"
#include "state/CStateVar.h"
#include "tests/state/StateTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace storagetest
{

// "09 00 00 80 3F" -> bytes; blanks are ignored.
std::vector<uint8_t> bytes(const std::string& hex);
// Bytes -> "09 00 00 80 3F".
std::string hex(const std::vector<uint8_t>& data);
std::string hex(const uint8_t* data, std::size_t size);

// A value of any type from its raw member bytes, as packets deliver them.
CFieldValue raw(tDataType type, int32_t count, const std::string& hexBytes);
// Values of the common types, built as the state tests build them.
using statetest::mfString;
using statetest::sfFloat;
using statetest::sfString;
inline CFieldValue sfInt32(int32_t value) { return statetest::sfInt(value); }
inline CFieldValue mfInt32(std::initializer_list<int32_t> values) { return statetest::mfInt(values); }
inline CFieldValue sfVec3f(float x, float y, float z)
{
    return statetest::numbers<float>(tDataType::SFVec3f, {x, y, z});
}

// Members compared one by one; readable in a failure message.
std::string describe(const CFieldValue& value);

// A variable holding the value under the names, without an owner (nothing is told of changes).
// Null when the value's type has no variable class.
CRefPtr<CStateVar> variable(const std::string& stream, const std::string& name, CFieldValue value);

// Keeps every message as "<priority letter> <text>" (F fatal, E error, W warning, I information).
// Lines may come from several threads (a storage's worker).
class CRecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

// A CLogger over a fresh framework logger that records into mChannel.
class CRecordingLogger
{
public:
    CRecordingLogger();
    ~CRecordingLogger();
    CRecordingLogger(const CRecordingLogger&) = delete;
    CRecordingLogger& operator=(const CRecordingLogger&) = delete;

    CLogger& logger() { return mLogger; }
    Poco::Logger& framework() { return mFrameworkLogger; }
    // A copy: lines may still come in from another thread.
    std::vector<std::string> lines() const { return mChannel->lines(); }

private:
    Poco::AutoPtr<CRecordingChannel> mChannel;
    Poco::Logger& mFrameworkLogger;
    CLogger mLogger;
};

}  // namespace storagetest

// Test parameters print as their description.
void PrintTo(const CFieldValue& value, std::ostream* os);
