#pragma once

#include "core/CRefCountible.h"
#include "state/CFieldValue.h"

#include <map>
#include <string>

class CStateVar;

// Persistence of the scene's state variables, as the session's state table sees it. Back ends
// derive from it; reference-counted and held through CRefPtr (by the state table once attached,
// and by the application).
//
// Threads: loadState runs once on the main thread during start-up, before any client can
// connect; storeVariable runs on the network thread only. Calls never overlap; no locks.
class CStateStorage : public CRefCountible
{
public:
    // Stored values by variable (field) name.
    using VariableValues = std::map<std::string, CFieldValue>;
    // Stored variables by event stream (node) name.
    using StoredState = std::map<std::string, VariableValues>;

    ~CStateStorage() override;
    CStateStorage(const CStateStorage&) = delete;
    CStateStorage& operator=(const CStateStorage&) = delete;

    // Fills the caller's empty map with every stored value; each value must be well formed (its
    // count matching its elements, a single value of a fixed-size type with its one element).
    // Throws on failure; nobody catches that during start-up.
    virtual void loadState(StoredState& state) = 0;

    // Writes the variable's current value under its event stream and variable names, replacing
    // what was stored for that pair, or hands it to whatever writes it. Called after every
    // change. The storage reports its own failures in the log; an exception that still leaves
    // (the storage used without the write-behind stage, which retries and reports) is discarded
    // by the state table, as the change must go on in memory and to the clients.
    virtual void storeVariable(const CStateVar* variable) = 0;

protected:
    explicit CStateStorage(const std::string& name);

    // The storage name ("Default"): a directory level for files, the scene name for databases.
    const std::string mName;
};
