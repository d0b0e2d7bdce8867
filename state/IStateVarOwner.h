#pragma once

class CStateVar;

// The owner of state variables (the session's state table), told synchronously after every
// change an action makes, so that the change reaches the storage before the Event is relayed.
// Called on the thread that applies the action (the network thread). The variable stays owned
// by the owner's own reference; the call adds no count.
class IStateVarOwner
{
public:
    virtual ~IStateVarOwner() = default;

    virtual void onVariableChanged(const CStateVar* variable) = 0;
};
