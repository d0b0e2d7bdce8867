#pragma once

#include "core/CRefCountible.h"
#include "state/CFieldValue.h"

#include <string>

class IStateVarOwner;

// The server's memory of one shared field of one scene node: its current value, the names under
// which it is known (node = event stream, field = variable) and the owner told after each change.
//
// Reference-counted: held through CRefPtr by the state table. Made only by create(); each field
// kind has its class (CTypedStateVar.h) that adds its own actions to the generic "set" and
// "append". A variable that has become multi-value stays multi-value.
//
// Threads: loaded on the main thread at start-up, changed on the network thread; no locks.
// Actions never throw on well-formed values; an unsuitable operand leaves the value unchanged.
class CStateVar : public CRefCountible
{
public:
    ~CStateVar() override;
    CStateVar(const CStateVar&) = delete;
    CStateVar& operator=(const CStateVar&) = delete;

    // Makes a variable for a field whose first Event applies `action` with a value of `type`, or
    // (empty action) for a stored value of `type`. Returns null for a type without a variable
    // class (blobs, `Unknown`, codes outside 1 to 34) or when the class does not support the
    // action. The result has count 0, no owner and no names: the caller takes it into a CRefPtr.
    static CStateVar* create(const std::string& action, tDataType type);

    // True for the actions this variable can apply (case-sensitive): "set", "append" and the
    // class's own actions.
    virtual bool supportsAction(const std::string& action) const;
    // Applies the action with the operand and returns the current value, which stays valid as
    // long as the variable lives. "set" may swap the operand with the old value.
    virtual CFieldValue* applyAction(const std::string& action, CFieldValue& operand);

    void setNames(const std::string& eventStreamName, const std::string& variableName);
    // Not owning; null allowed (nobody is told).
    void setOwner(IStateVarOwner* owner);

    const std::string& getEventStreamName() const { return mEventStreamName; }
    const std::string& getVariableName() const { return mVariableName; }
    const CFieldValue& getValue() const { return mValue; }

    // Takes a value loaded from storage by swapping it in (`value` receives the old one); a
    // multi-value value of the field's kind makes the variable multi-value. The owner is not told.
    // Throws std::exception, changing nothing, when the value is of another kind.
    void assignValue(CFieldValue& value);

protected:
    // Single-value types with fixed-size elements start with one zeroed element and `mCount` 0.
    explicit CStateVar(tDataType type);

    // Makes a single-value variable multi-value when the operand has the kind's multi-value type.
    void promoteToMulti(const CFieldValue& operand);
    void notifyOwner();
    // The generic actions "set" and "append"; any other action changes nothing.
    CFieldValue* applyBaseAction(const std::string& action, CFieldValue& operand);

    CFieldValue& value() { return mValue; }
    bool isSingle() const { return mIsSingle; }

private:
    void append(const CFieldValue& operand);

    CFieldValue mValue;
    bool mIsSingle;
    IStateVarOwner* mOwner = nullptr;
    std::string mEventStreamName;
    std::string mVariableName;
};
