// The variable rows of the database storage: one row per state variable in its stream's table.

#include "storage/CDataBaseStateStorage.h"

#include "core/CLogger.h"
#include "core/CPacketWriter.h"
#include "storage/StoredValue.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include <algorithm>
#include <stdexcept>

using namespace Poco::Data::Keywords;

namespace
{

const char* valueColumn(bool single)
{
    return single ? "Tiny_Value" : "Large_Value";
}

// A batch's rows in one statement at most: well below the server's limits on placeholders and
// on the size of a statement (max_allowed_packet), while few statements carry many rows.
constexpr std::size_t kRowsPerStatement = 500;
constexpr std::size_t kBytesPerStatement = 1 << 20;

}  // namespace

// One change's row, ready to be written.
struct CDataBaseStateStorage::CRow
{
    CChange* mChange;
    std::string mVariable;
    Poco::Data::BLOB mValue;
    bool mSingle;
};

CStorageBackEnd::tStoreResult CDataBaseStateStorage::storeValue(const std::string& stream, const std::string& name,
                                                                 const CFieldValue& value, std::string& reason)
{
    std::vector<CChange> changes(1);
    changes[0].mStream = &stream;
    changes[0].mName = &name;
    changes[0].mValue = &value;
    storeValues(changes, [](CChange&) {});
    reason = changes[0].mReason;
    return changes[0].mResult;
}

void CDataBaseStateStorage::storeValues(std::vector<CChange>& changes, const tFailedForGood& failedForGood)
{
    mConnectionLost = false;
    const auto failed = [&](CChange& change, const std::string& reason) {
        change.mResult = tStoreResult::Failed;
        change.mReason = reason;
        change.mDone = true;
        failedForGood(change);
    };

    // Tables and stored forms first, one change at a time: creating a table is a statement of its
    // own that would end a transaction.
    std::map<std::string, std::vector<CRow>> tables;
    for (CChange& change : changes)
    {
        const std::string& stream = *change.mStream;
        const std::string& name = *change.mName;
        std::string table = tableForStream(stream);
        if (table.empty())
            table = createStreamTable(stream);
        if (table.empty())
        {
            // Not when the connection is gone: the change waits for it and the table is made then.
            if (mConnectionLost)
                return connectionLost(changes);
            logger().fatal(CLogger::format("Cannot create Table %s", stream.c_str()));
            failed(change, "the table of its event stream cannot be created");
            continue;
        }

        CPacketWriter writer;
        std::string reason;
        if (!serialise(*change.mValue, writer, reason))
        {
            failed(change, reason);
            continue;
        }
        // The column follows the type alone, whatever the size.
        const bool single = !change.mValue->isMultiValue();
        // A value the column cannot hold would be refused by a strict server and cut short by
        // another; a cut value could no longer be read, and the next start-up would fail on it.
        const int32_t limit = single ? kTinyValueBytes : kLargeValueBytes;
        if (writer.getSize() > limit)
        {
            logger().warning(CLogger::format("Cannot store %s of %s: its value takes %d bytes, %s holds %d.",
                                             name.c_str(), stream.c_str(), writer.getSize(), valueColumn(single),
                                             limit));
            failed(change, std::string());
            continue;
        }
        tables[table].push_back(CRow{&change, name,
                                     Poco::Data::BLOB(writer.getData(), static_cast<std::size_t>(writer.getSize())),
                                     single});
    }
    if (tables.empty())
        return;

    if (writeInOneTransaction(tables))
    {
        for (auto& [table, rows] : tables)
        {
            for (CRow& row : rows)
            {
                row.mChange->mResult = tStoreResult::Stored;
                row.mChange->mDone = true;
            }
        }
        return;
    }
    if (mConnectionLost)
        return connectionLost(changes);

    // A statement was refused: each row on its own finds the one that fails, and only that one
    // is dropped.
    for (auto& [table, rows] : tables)
    {
        for (CRow& row : rows)
        {
            if (writeRows(table, &row, 1, false))
            {
                row.mChange->mResult = tStoreResult::Stored;
                row.mChange->mDone = true;
                continue;
            }
            if (mConnectionLost)
                return connectionLost(changes);
            // The statement's own line gives the database's reason, but not the names.
            failed(*row.mChange, "the database refused the statement");
        }
    }
}

void CDataBaseStateStorage::connectionLost(std::vector<CChange>& changes)
{
    for (CChange& change : changes)
    {
        if (!change.mDone)
        {
            change.mResult = tStoreResult::ConnectionLost;
            change.mDone = true;
        }
    }
}

bool CDataBaseStateStorage::writeInOneTransaction(std::map<std::string, std::vector<CRow>>& tables)
{
    if (!hasSession())
        return false;
    // A single row needs no transaction around its one statement.
    if (tables.size() == 1 && tables.begin()->second.size() == 1)
        return writeRows(tables.begin()->first, tables.begin()->second.data(), 1, true);
    // One commit for the batch instead of one per statement. A refused statement rolls the whole
    // batch back: some errors end the transaction on the server by themselves, and the rows are
    // then written one by one.
    if (execute([](Poco::Data::Session& s) { s << "START TRANSACTION", now; }) != tFailure::None)
        return false;
    // Nothing to say when the rollback fails too: the connection's failure is logged already,
    // and a rollback that cannot reach the server leaves nothing behind there.
    const auto rollBack = [this] {
        execute([](Poco::Data::Session& session) {
            try
            {
                session << "ROLLBACK", now;
            }
            catch (const Poco::Exception&)
            {
            }
        });
    };
    bool written = true;
    try
    {
        for (auto& [table, rows] : tables)
        {
            std::size_t first = 0;
            while (written && first < rows.size())
            {
                std::size_t count = 0;
                std::size_t bytes = 0;
                while (first + count < rows.size() && count < kRowsPerStatement &&
                       (count == 0 || bytes + rows[first + count].mValue.size() <= kBytesPerStatement))
                    bytes += rows[first + count++].mValue.size();
                written = writeRows(table, &rows[first], count, true);
                first += count;
            }
            if (!written)
                break;
        }
    }
    catch (...)
    {
        // The session is shared with the single-row stores that follow: an open transaction
        // would take them in and leave them uncommitted.
        rollBack();
        throw;
    }
    if (written && execute([](Poco::Data::Session& s) { s << "COMMIT", now; }) == tFailure::None)
        return true;
    rollBack();
    return false;
}

bool CDataBaseStateStorage::writeRows(const std::string& table, CRow* rows, std::size_t count, bool quiet)
{
    if (!hasSession())
        return false;
    // One statement for the rows, whether they are new or not. The column a value does not use
    // is set to NULL, so that a value whose kind changed between single and multi-value moves.
    std::string text = "INSERT INTO " + qualified(table) + " (Variable,Tiny_Value,Large_Value) VALUES ";
    for (std::size_t i = 0; i < count; ++i)
    {
        text += i == 0 ? "" : ",";
        text += rows[i].mSingle ? "(?,?,NULL)" : "(?,NULL,?)";
    }
    text += " ON DUPLICATE KEY UPDATE Tiny_Value=VALUES(Tiny_Value),Large_Value=VALUES(Large_Value)";
    return execute(
               [&](Poco::Data::Session& session) {
                   Poco::Data::Statement statement(session);
                   statement << text;
                   for (std::size_t i = 0; i < count; ++i)
                       statement, use(rows[i].mVariable), use(rows[i].mValue);
                   statement.execute();
               },
               quiet) == tFailure::None;
}

void CDataBaseStateStorage::loadState(StoredState& state)
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    for (const std::string& table : mTables)
    {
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
