#include "session/CStateVarTable.h"

CStateVarTable::CStateVarTable() = default;

CStateVarTable::~CStateVarTable() = default;

void CStateVarTable::attachStorage(CStateStorage* storage)
{
    mStorage = storage;
    if (mStorage.isNull())
        return;

    CStateStorage::StoredState loaded;
    mStorage->loadState(loaded);
    for (auto& [node, fields] : loaded)
    {
        for (auto& [field, value] : fields)
        {
            // The empty action: every class of the value's type is acceptable.
            CRefPtr<CStateVar> variable(CStateVar::create(std::string(), value.mType));
            if (variable.isNull())
                continue;  // blobs and unknown type codes have no variable class
            // The value goes in before the owner is set, so loading writes nothing back.
            variable->assignValue(value);
            adopt(variable, node, field);
        }
    }
}

CStateVarTable::Iterator CStateVarTable::find(const std::string& node,
                                              const std::string& field) const
{
    return Iterator(mVariables.find(Key(node, field)));
}

CStateVarTable::Iterator CStateVarTable::firstOf(const std::string& node) const
{
    // The empty field name sorts before every other.
    return Iterator(mVariables.lower_bound(Key(node, std::string())));
}

CStateVar* CStateVarTable::createVariable(std::string action, tDataType type,
                                          const std::string& node, const std::string& field)
{
    CRefPtr<CStateVar> variable(CStateVar::create(action, type));
    if (variable.isNull())
        return nullptr;
    adopt(variable, node, field);
    return variable.get();
}

void CStateVarTable::onVariableChanged(const CStateVar* variable) noexcept
{
    if (mStorage.isNull())
        return;
    try
    {
        mStorage->storeVariable(variable);
    }
    catch (...)
    {
        // A failed write must never reach the client or stop the event: the value lives on in
        // memory. The write-behind stage in front of the server's back ends reports and retries
        // every failure itself and throws none of them.
    }
}

void CStateVarTable::adopt(const CRefPtr<CStateVar>& variable, const std::string& node,
                           const std::string& field)
{
    variable->setOwner(this);
    variable->setNames(node, field);
    mVariables[Key(node, field)] = variable;
}
