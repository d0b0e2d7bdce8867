#pragma once

#include "state/CStateStorage.h"

#include <functional>
#include <string>
#include <vector>

class CLogger;
class CPacketWriter;
class CFieldValue;

// What both state storage back ends (files, database) offer the write-behind stage
// (storage/CWriteBehindStorage.h): a store of one value by its names, told apart from the
// variable that held it, and a way back after a lost connection.
//
// Threads: the constructor and loadState run on the main thread during start-up. Once the
// write-behind stage has started, storeValue, reconnect and every log line of the back end
// happen on the stage's worker thread only. Used without a stage (as tests do), storeVariable
// stores synchronously on the caller's thread.
class CStorageBackEnd : public CStateStorage
{
public:
    enum class tStoreResult
    {
        Stored,          // the value is where it belongs
        Failed,          // not stored, and the same value would never be: drop it
        NotStored,       // not stored this time (a full disk, a folder an operator can fix): try again
        ConnectionLost,  // not stored because the connection is gone; reconnect, then try again
    };

    // Writes the value under the names, replacing what was stored for that pair. When it is not
    // stored, `reason` says why in a few words, or stays empty when the back end has logged the
    // failure itself (the database's "Cannot store", its statement errors). Throws only on
    // failures outside the storage's own (no memory); the value is then not stored.
    virtual tStoreResult storeValue(const std::string& eventStreamName, const std::string& variableName,
                                    const CFieldValue& value, std::string& reason) = 0;

    // One change of a batch: its names and value (owned by the caller), and what became of it.
    struct CChange
    {
        const std::string* mStream = nullptr;
        const std::string* mName = nullptr;
        const CFieldValue* mValue = nullptr;
        tStoreResult mResult = tStoreResult::NotStored;
        std::string mReason;
        // A result was given; a batch that throws leaves the others without one.
        bool mDone = false;
    };
    // Called for a change that failed for good, right after the back end logged what it logs
    // about it, so that each failure's lines can make one block.
    using tFailedForGood = std::function<void(CChange&)>;

    // Stores the changes, as storeValue would one after another: what is stored is exactly what
    // single stores in this order would leave. Each change gets the result and reason storeValue
    // would give it (mDone set). Once the connection is found lost, every change of the batch
    // that is not sure to be stored comes back ConnectionLost, to be written again whole after a
    // reconnect. A change that fails for good takes no other change with it. This one stores
    // one change at a time, a store that throws counting as NotStored with the exception's text
    // as the reason; a back end that can do better overrides it. An override may throw as
    // storeValue does, leaving mDone unset on the changes it did not settle.
    virtual void storeValues(std::vector<CChange>& changes, const tFailedForGood& failedForGood);

    // Opens the connection again after storeValue reported it lost. True when the back end can
    // store again; false with a short reason otherwise. Bounded in time by the back end's own
    // connection time-out. A back end without a connection is always ready.
    virtual bool reconnect(std::string& reason);

    // Stores the variable's current value at once, on the caller's thread. When it is not
    // stored and the back end has not logged why, the failure is logged through the back end's
    // logger, or thrown as std::runtime_error with that text when it has none.
    void storeVariable(const CStateVar* variable) final;

    // The warning for a change that was not stored, naming its variable (field) and event
    // stream (node): "Cannot store <variable> of <stream>: <reason>."
    static std::string failureText(const std::string& eventStreamName, const std::string& variableName,
                                   const std::string& reason);

    // The logger for every later line of the back end; it must outlive the back end. The
    // write-behind stage hands its worker's own logger here before the worker's first store,
    // so that no logger is shared between threads (loading at start-up still logs through the
    // one given to the constructor).
    void setLogger(CLogger& logger) { mLogger = &logger; }

    // The storage name given to the constructor.
    const std::string& getName() const { return mName; }

protected:
    CStorageBackEnd(const std::string& name, CLogger* logger);

    // The value's stored form, appended to the headerless writer. False, with the reason, for a
    // value that has none: storing it can never succeed.
    static bool serialise(const CFieldValue& value, CPacketWriter& writer, std::string& reason);

    // storeValue for one change of a batch, with what it throws as the reason for NotStored.
    tStoreResult storeOne(CChange& change);

    // Null when the back end logs nothing.
    CLogger* mLogger;
};
