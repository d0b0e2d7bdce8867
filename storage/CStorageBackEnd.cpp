#include "storage/CStorageBackEnd.h"

#include "state/CStateVar.h"

CStorageBackEnd::CStorageBackEnd(const std::string& name, CLogger* logger) : CStateStorage(name), mLogger(logger) {}

bool CStorageBackEnd::reconnect(std::string&)
{
    return true;
}

void CStorageBackEnd::storeVariable(const CStateVar* variable)
{
    storeValue(variable->getEventStreamName(), variable->getVariableName(), variable->getValue());
}
