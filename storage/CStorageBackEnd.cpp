#include "storage/CStorageBackEnd.h"

#include "state/CStateVar.h"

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
    if (result != tStoreResult::Stored && !reason.empty())
        throw std::runtime_error(reason);
}
