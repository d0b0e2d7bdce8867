#pragma once

#include "core/CRefPtr.h"
#include "state/CStateStorage.h"
#include "state/CStateVar.h"
#include "state/IStateVarOwner.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>

// The session's shared scene state: one CStateVar per (node name, field name) that a client has
// changed or that the storage held at start-up. Owns every variable (each is told this table as
// its owner), holds the attached storage and passes every change of a variable on to it.
// Entries are only added; names are opaque byte strings ordered byte-wise (case matters, an
// empty field name is a key like any other).
//
// attachStorage runs on the main thread during start-up; everything else on the network thread.
// No locks. The table must outlive every use of its variables (they point back to it).
class CStateVarTable : public IStateVarOwner
{
    using Key = std::pair<std::string, std::string>;  // (node name, field name)
    using Map = std::map<Key, CRefPtr<CStateVar>>;

public:
    // A position in the table, in key order: node name, then field name.
    class Iterator
    {
    public:
        Iterator() = default;

        bool operator==(const Iterator& other) const { return mIt == other.mIt; }
        bool operator!=(const Iterator& other) const { return mIt != other.mIt; }
        Iterator& operator++()
        {
            ++mIt;
            return *this;
        }

        const std::string& nodeName() const { return mIt->first.first; }
        const std::string& fieldName() const { return mIt->first.second; }
        // Owned by the table.
        CStateVar* variable() const { return mIt->second.get(); }

    private:
        friend class CStateVarTable;
        explicit Iterator(Map::const_iterator it) : mIt(it) {}
        Map::const_iterator mIt;
    };

    CStateVarTable();
    // Releases the storage, then every variable. Writes nothing to the storage.
    ~CStateVarTable() override;
    CStateVarTable(const CStateVarTable&) = delete;
    CStateVarTable& operator=(const CStateVarTable&) = delete;

    // Keeps the storage (sharing its ownership) and loads every stored value into a new variable;
    // values for which no variable class exists are skipped. Loading writes nothing back.
    // Catches nothing: a failure of the storage's load passes to the caller, with the storage
    // and the variables made so far kept.
    void attachStorage(CStateStorage* storage);

    Iterator find(const std::string& node, const std::string& field) const;
    // The node's first variable; its others follow it in key order. When the node holds none,
    // the first variable of a later node, or end().
    Iterator firstOf(const std::string& node) const;
    Iterator begin() const { return Iterator(mVariables.begin()); }
    std::size_t size() const { return mVariables.size(); }
    Iterator end() const { return Iterator(mVariables.end()); }

    // Makes and enters the variable for a (node, field) that find did not know, of the class that
    // the type and the action call for. Returns null, and makes no entry, when there is no such
    // class or it does not support the action. Writes nothing to the storage.
    CStateVar* createVariable(std::string action, tDataType type, const std::string& node,
                              const std::string& field);

    // Called by every variable after each change of its value: hands it to the storage. The
    // storage logs and retries its failures itself; an exception that still leaves it is
    // swallowed: the change stays in memory and the event goes on.
    void onVariableChanged(const CStateVar* variable) noexcept override;

    // Enters a variable made by CStateVar::create under (node, field), replacing any earlier
    // entry, with this table as its owner. Writes nothing to the storage.
    void adopt(const CRefPtr<CStateVar>& variable, const std::string& node,
               const std::string& field);

private:

    Map mVariables;
    // Declared after the variables so that it is released first.
    CRefPtr<CStateStorage> mStorage;
};
