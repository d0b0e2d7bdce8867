// The variable rows of the database storage: one row per state variable in its stream's table.

#include "storage/CDataBaseStateStorage.h"

#include "core/CLogger.h"
#include "core/CPacketWriter.h"
#include "storage/StoredValue.h"

#include <Poco/Data/Session.h>

#include <algorithm>
#include <stdexcept>

using namespace Poco::Data::Keywords;

namespace
{

const char* valueColumn(bool single)
{
    return single ? "Tiny_Value" : "Large_Value";
}

}  // namespace

CStorageBackEnd::tStoreResult CDataBaseStateStorage::storeValue(const std::string& stream, const std::string& name,
                                                                 const CFieldValue& value, std::string& reason)
{
    mConnectionLost = false;

    std::string table = tableForStream(stream);
    if (table.empty())
        table = createStreamTable(stream);
    if (table.empty())
    {
        // Not when the connection is gone: the change waits for it and the table is made then.
        if (mConnectionLost)
            return tStoreResult::ConnectionLost;
        logger().fatal(CLogger::format("Cannot create Table %s", stream.c_str()));
        reason = "the table of its event stream cannot be created";
        return tStoreResult::Failed;
    }

    CPacketWriter writer;
    if (!serialise(value, writer, reason))
        return tStoreResult::Failed;

    // The column follows the type alone, whatever the size.
    const bool single = !value.isMultiValue();
    // A value the column cannot hold would be refused by a strict server and cut short by
    // another; a cut value could no longer be read, and the next start-up would fail on it.
    const int32_t limit = single ? kTinyValueBytes : kLargeValueBytes;
    if (writer.getSize() > limit)
    {
        logger().warning(CLogger::format("Cannot store %s of %s: its value takes %d bytes, %s holds %d.",
                                         name.c_str(), stream.c_str(), writer.getSize(), valueColumn(single),
                                         limit));
        return tStoreResult::Failed;
    }

    const Poco::Data::BLOB blob(writer.getData(), static_cast<std::size_t>(writer.getSize()));
    const bool exists = variableExists(table, name);
    // A lost connection while the names were read leaves the cache unsure: no INSERT now.
    if (mConnectionLost)
        return tStoreResult::ConnectionLost;
    if (exists ? updateValue(name, table, blob, single) : insertValue(name, table, blob, single))
        return tStoreResult::Stored;
    if (mConnectionLost)
        return tStoreResult::ConnectionLost;
    // The statement's own line gives the database's reason, but not the names.
    reason = "the database refused the statement";
    return tStoreResult::Failed;
}

bool CDataBaseStateStorage::variableExists(const std::string& table, const std::string& variable)
{
    const auto entry = mVariableCache.find(table);
    if (entry == mVariableCache.end())
        return false;
    // An empty list is asked for again on every store until the table's first insert.
    if (entry->second.empty())
        loadVariableNames(table);
    const std::vector<std::string>& names = entry->second;
    return std::find(names.begin(), names.end(), variable) != names.end();
}

void CDataBaseStateStorage::loadVariableNames(const std::string& table)
{
    if (!hasSession())
        return;
    std::vector<std::string> names;
    if (execute([&](Poco::Data::Session& session) {
            session << "SELECT Variable FROM " + qualified(table), into(names), now;
        }) == tFailure::None)
        mVariableCache[table] = std::move(names);
}

bool CDataBaseStateStorage::insertValue(const std::string& variable, const std::string& table,
                                        const Poco::Data::BLOB& value, bool single)
{
    if (!hasSession())
        return false;
    std::string name = variable;
    Poco::Data::BLOB bytes = value;
    if (execute([&](Poco::Data::Session& session) {
            session << CLogger::format("Insert Into %s (Variable,%s) VALUES(?,?)", qualified(table).c_str(),
                                       valueColumn(single)),
                use(name), use(bytes), now;
        }) != tFailure::None)
        return false;
    mVariableCache[table].push_back(variable);
    return true;
}

bool CDataBaseStateStorage::updateValue(const std::string& variable, const std::string& table,
                                        const Poco::Data::BLOB& value, bool single)
{
    if (!hasSession())
        return false;
    // Setting the other column to NULL moves a value whose kind changed between single and
    // multi-value.
    const std::string row = qualified(table);
    const std::string text = "UPDATE " + row + " SET " + row + "." + valueColumn(single) + "=?," + row + "." +
                             valueColumn(!single) + "=NULL WHERE " + row + ".Variable=?";
    std::string name = variable;
    Poco::Data::BLOB bytes = value;
    return execute([&](Poco::Data::Session& session) { session << text, use(bytes), use(name), now; }) ==
           tFailure::None;
}

void CDataBaseStateStorage::loadState(StoredState& state)
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    for (const auto& entry : mVariableCache)
    {
        const std::string& table = entry.first;
        const auto stream = mStreamTables.find(table);
        if (stream == mStreamTables.end())
        {
            logger().warning(CLogger::format(
                "Zandrel Server: Table %s belongs to no event stream; its values are not loaded.", table.c_str()));
            continue;
        }
        VariableValues rows;
        loadTable(table, rows);
        // Of two tables of one stream, the first in name order counts, as for storing.
        state.emplace(stream->second, std::move(rows));
    }
}

void CDataBaseStateStorage::loadTable(const std::string& table, VariableValues& rows)
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    std::vector<std::string> names;
    std::vector<Poco::Data::BLOB> tinyValues;
    std::vector<Poco::Data::BLOB> largeValues;
    if (execute([&](Poco::Data::Session& session) {
            session << "SELECT Variable, Tiny_Value, Large_Value FROM " + qualified(table), into(names),
                into(tinyValues), into(largeValues), now;
        }) != tFailure::None)
        return;
    for (std::size_t i = 0; i < names.size() && i < tinyValues.size() && i < largeValues.size(); ++i)
    {
        // A NULL column reads as empty.
        const Poco::Data::BLOB& stored = largeValues[i].size() == 0 ? tinyValues[i] : largeValues[i];
        rows.emplace(names[i], readStoredValue(stored.rawContent(), static_cast<int32_t>(stored.size())));
    }
}
