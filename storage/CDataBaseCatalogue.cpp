// The catalogue of the database storage: the configuration database that lists one database
// per scene, and each scene database's list of stream tables.

#include "storage/CDataBaseStateStorage.h"

#include "storage/DataBaseNames.h"

#include <Poco/Data/Session.h>

#include <algorithm>
#include <stdexcept>

using namespace Poco::Data::Keywords;

namespace
{

const char* const kConfigDatabase = "tw_config";
const char* const kStreamTableList = "eventstreamtable";

// The start-up cannot go on without the catalogue database.
[[noreturn]] void throwCatalogueFailure(bool connection)
{
    throw std::runtime_error(connection ? "Connection Error" : "SQL Syntax Error");
}

}  // namespace

std::string CDataBaseStateStorage::qualified(const std::string& table) const
{
    return sqlIdentifier(mCurrentDatabase) + "." + sqlIdentifier(table);
}

bool CDataBaseStateStorage::configDatabaseExists()
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    std::vector<std::string> names;
    const tFailure failure = execute([&](Poco::Data::Session& session) {
        session << "SHOW DATABASES", into(names), now;
    });
    if (failure != tFailure::None)
        throwCatalogueFailure(failure == tFailure::Connection);
    mServerDatabases.insert(names.begin(), names.end());
    return std::find(names.begin(), names.end(), kConfigDatabase) != names.end();
}

void CDataBaseStateStorage::createConfigDatabase()
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    for (const char* text :
         {"CREATE DATABASE tw_config",
          "CREATE TABLE tw_config.databases (DataBaseName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin "
          "UNIQUE, SceneName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin, KEY (DataBaseName))"})
    {
        const tFailure failure = execute([&](Poco::Data::Session& session) { session << text, now; });
        if (failure != tFailure::None)
            throwCatalogueFailure(failure == tFailure::Connection);
    }
    mServerDatabases.insert(kConfigDatabase);
}

void CDataBaseStateStorage::loadDatabaseMap()
{
    if (!hasSession())
        return;
    if (!configDatabaseExists())
        createConfigDatabase();

    std::vector<std::string> databases;
    std::vector<std::string> scenes;
    execute([&](Poco::Data::Session& session) {
        session << "SELECT DataBaseName, SceneName FROM tw_config.databases", into(databases), into(scenes), now;
    });
    for (std::size_t i = 0; i < databases.size() && i < scenes.size(); ++i)
        mDatabases.emplace(databases[i], scenes[i]);
}

bool CDataBaseStateStorage::findSceneDatabase(const std::string& sceneName)
{
    // In key order: of several databases of one scene, the smallest name wins.
    for (const auto& [database, scene] : mDatabases)
    {
        if (scene == sceneName)
        {
            mCurrentDatabase = database;
            return true;
        }
    }
    return false;
}

bool CDataBaseStateStorage::createSceneDatabase(const std::string& sceneName)
{
    if (!hasSession())
        return false;
    // The number counts the listed databases; a name that the server already has (left behind
    // by an earlier creation that could not be listed) is passed over.
    std::size_t n = mDatabases.size();
    std::string database = sceneDatabaseName(sceneName, n);
    while (mDatabases.count(database) != 0 || mServerDatabases.count(database) != 0)
        database = sceneDatabaseName(sceneName, ++n);

    if (execute([&](Poco::Data::Session& session) {
            session << "CREATE DATABASE " + sqlIdentifier(database), now;
        }) != tFailure::None)
        return false;
    mServerDatabases.insert(database);

    // The generated name holds no quote, backslash or control byte; the scene name is bound.
    std::string scene = sceneName;
    if (execute([&](Poco::Data::Session& session) {
            session << "INSERT INTO tw_config.databases (DataBaseName,SceneName) VALUES('" + database + "',?)",
                use(scene), now;
        }) != tFailure::None)
        return false;

    mDatabases.emplace(database, sceneName);
    mCurrentDatabase = database;
    createEventStreamTable();
    return true;
}

void CDataBaseStateStorage::createEventStreamTable()
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    execute([&](Poco::Data::Session& session) {
        session << "CREATE TABLE " + qualified(kStreamTableList) +
                       " (TableName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin UNIQUE, EventStreamName "
                       "VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin, KEY (TableName))",
            now;
    });
}

void CDataBaseStateStorage::loadTableMaps()
{
    if (!hasSession())
        return;
    std::vector<std::string> tables;
    execute([&](Poco::Data::Session& session) {
        session << "SHOW TABLES FROM " + sqlIdentifier(mCurrentDatabase), into(tables), now;
    });
    for (const std::string& table : tables)
        if (table != kStreamTableList)
            mTables.insert(table);

    // Both columns in one statement: rows of two separate queries need not pair up.
    std::vector<std::string> tableNames;
    std::vector<std::string> streamNames;
    execute([&](Poco::Data::Session& session) {
        session << "SELECT TableName, EventStreamName FROM " + qualified(kStreamTableList), into(tableNames),
            into(streamNames), now;
    });
    for (std::size_t i = 0; i < tableNames.size() && i < streamNames.size(); ++i)
        mStreamTables.emplace(tableNames[i], streamNames[i]);
    // Of two tables of one stream, the first in name order is written, as it is loaded.
    mTableOfStream.clear();
    for (const auto& [table, stream] : mStreamTables)
        mTableOfStream.emplace(stream, table);
}

const std::string& CDataBaseStateStorage::tableForStream(const std::string& streamName) const
{
    static const std::string none;
    const auto entry = mTableOfStream.find(streamName);
    return entry == mTableOfStream.end() ? none : entry->second;
}

std::string CDataBaseStateStorage::createStreamTable(const std::string& streamName)
{
    if (!hasSession())
        return std::string();
    const std::string table = makeTableName(streamName);
    if (execute([&](Poco::Data::Session& session) {
            session << "CREATE TABLE " + qualified(table) +
                           " (Variable VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin UNIQUE, Tiny_Value "
                           "TINYBLOB, Large_Value BLOB, KEY (Variable))",
                now;
        }) != tFailure::None)
        return std::string();
    // The table exists now; should its registration fail, the next attempt takes another name
    // instead of failing on this one for ever.
    mTables.insert(table);

    std::string stream = streamName;
    if (execute([&](Poco::Data::Session& session) {
            session << "INSERT INTO " + qualified(kStreamTableList) + " (tablename, eventstreamname) VALUES('" +
                           table + "',?)",
                use(stream), now;
        }) != tFailure::None)
        return std::string();

    mStreamTables.emplace(table, streamName);
    mTableOfStream.emplace(streamName, table);
    return table;
}

std::string CDataBaseStateStorage::makeTableName(const std::string& streamName) const
{
    // The number counts the registered tables; a table of that name that the scene database
    // already holds without owner is passed over.
    std::size_t n = mStreamTables.size();
    std::string table = streamTableName(streamName, n);
    while (mTables.count(table) != 0)
        table = streamTableName(streamName, ++n);
    return table;
}
