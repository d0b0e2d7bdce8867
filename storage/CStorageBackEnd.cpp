#include "storage/CStorageBackEnd.h"

#include "core/CLogger.h"
#include "state/CStateVar.h"
#include "storage/StoredValue.h"

#include <stdexcept>

CStorageBackEnd::CStorageBackEnd(const std::string& name, CLogger* logger) : CStateStorage(name), mLogger(logger) {}

bool CStorageBackEnd::reconnect(std::string&)
{
    return true;
}

void CStorageBackEnd::storeVariable(const CStateVar* variable)
{
    std::string reason;
    const tStoreResult result =
        storeValue(variable->getEventStreamName(), variable->getVariableName(), variable->getValue(), reason);
    if (result == tStoreResult::Stored || reason.empty())
        return;
    const std::string text = failureText(variable->getEventStreamName(), variable->getVariableName(), reason);
    if (!mLogger)
        throw std::runtime_error(text);
    mLogger->warning(text);
}

bool CStorageBackEnd::serialise(const CFieldValue& value, CPacketWriter& writer, std::string& reason)
{
    try
    {
        writeStoredValue(value, writer);
        return true;
    }
    catch (const std::exception&)
    {
        reason = "its type has no stored form";
        return false;
    }
}

std::string CStorageBackEnd::failureText(const std::string& eventStreamName, const std::string& variableName,
                                         const std::string& reason)
{
    return CLogger::format("Cannot store %s of %s: %s.", variableName.c_str(), eventStreamName.c_str(),
                           reason.c_str());
}
