#pragma once

#include "state/CStateStorage.h"

#include <string>

class CLogger;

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
        Failed,          // not stored, and trying the same value again would not help (logged)
        ConnectionLost,  // not stored because the connection is gone; reconnect, then try again
    };

    // Writes the value under the names, replacing what was stored for that pair. Throws where
    // storeVariable used to (a value without stored form, a file that cannot be written); the
    // value is then not stored.
    virtual tStoreResult storeValue(const std::string& eventStreamName, const std::string& variableName,
                                    const CFieldValue& value) = 0;

    // Opens the connection again after storeValue reported it lost. True when the back end can
    // store again; false with a short reason otherwise. Bounded in time by the back end's own
    // connection time-out. A back end without a connection is always ready.
    virtual bool reconnect(std::string& reason);

    // Stores the variable's current value at once, on the caller's thread; the result is dropped.
    void storeVariable(const CStateVar* variable) final;

    // The logger for every later line of the back end; it must outlive the back end. The
    // write-behind stage hands its worker's own logger here before its worker starts, so that
    // no logger is shared between threads.
    void setLogger(CLogger& logger) { mLogger = &logger; }

    // The storage name given to the constructor.
    const std::string& getName() const { return mName; }

protected:
    CStorageBackEnd(const std::string& name, CLogger* logger);

    // Null when the back end logs nothing.
    CLogger* mLogger;
};
