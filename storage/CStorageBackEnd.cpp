/*
 * Implements the shared parts of the storage back ends: a batch store built on the virtual
 * storeValue, a synchronous store of one variable, and the failure text. storeValues walks the
 * changes in order through storeOne, which turns any exception into NotStored with its text, so
 * one failure never takes the rest of the batch with it.
 */
#include "storage/CStorageBackEnd.h"

#include "core/CLogger.h"
#include "state/CStateVar.h"
#include "storage/StoredValue.h"

#include <Poco/Exception.h>

#include <exception>
#include <stdexcept>

CStorageBackEnd::CStorageBackEnd(const std::string& name, CLogger* logger) : CStateStorage(name), mLogger(logger) {}

// Nothing to reconnect here, so the back end is always ready.
bool CStorageBackEnd::reconnect(std::string&)
{
    return true;
}

CStorageBackEnd::tStoreResult CStorageBackEnd::storeOne(CChange& change)
{
    // A failure outside the storage's own (no memory) is one more reason to try again later;
    // it must not take the other changes of the batch with it.
    try
    {
        return storeValue(*change.mStream, *change.mName, *change.mValue, change.mReason);
    }
    catch (const Poco::Exception& e)
    {
        change.mReason = e.displayText();
    }
    catch (const std::exception& e)
    {
        change.mReason = e.what();
    }
    catch (...)
    {
        change.mReason = "unknown error";
    }
    return tStoreResult::NotStored;
}

void CStorageBackEnd::storeValues(std::vector<CChange>& changes, const tFailedForGood& failedForGood)
{
    bool lost = false;
    for (CChange& change : changes)
    {
        // After one change reports the connection lost, later changes are not tried. For example,
        // a batch of three whose first is lost comes back lost, lost, lost.
        if (lost)
            change.mResult = tStoreResult::ConnectionLost;
        else
            change.mResult = storeOne(change);
        change.mDone = true;
        lost = change.mResult == tStoreResult::ConnectionLost;
        if (change.mResult == tStoreResult::Failed)
            failedForGood(change);
    }
}

void CStorageBackEnd::storeVariable(const CStateVar* variable)
{
    std::string reason;
    const tStoreResult result =
        storeValue(variable->getEventStreamName(), variable->getVariableName(), variable->getValue(), reason);
    // An empty reason means the back end already logged the failure, so nothing more is said.
    if (result == tStoreResult::Stored || reason.empty())
        return;
    const std::string text = failureText(variable->getEventStreamName(), variable->getVariableName(), reason);
    // With no logger, the failure comes back as std::runtime_error carrying the same text.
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
        // Any std::exception from writing the stored form counts as a type that has none, which
        // retrying cannot cure.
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
