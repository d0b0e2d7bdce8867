#pragma once

#include "storage/CStorageBackEnd.h"

#include <Poco/Data/LOB.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class CLogger;
namespace Poco
{
class Exception;
namespace Data
{
class Session;
}
}  // namespace Poco

// The state storage that keeps every state variable of the scene in a SQL database (a
// MySQL-compatible server) reached through ODBC:
//
//   tw_config.databases          one row per scene database (DataBaseName, SceneName)
//   <scene db>.eventstreamtable  one row per stream table (TableName, EventStreamName)
//   <scene db>.<stream table>    one row per variable: Variable, and its stored value
//                                (storage/StoredValue.h) in Tiny_Value for a single-value type
//                                or in Large_Value for a multi-value type, the other one NULL
//
// The storage name is the scene name that selects the scene database; databases and tables are
// created when missing, nothing is ever dropped. Client and configuration names reach the server
// only as bound values; the SQL text holds generated names and names the server listed, in
// backquotes where the server would not take them bare.
//
// Configuration below the key prefix: "DSN", "User" (required), "PassWd", "DbSystem" (looked
// for in the installed ODBC driver names and data-source descriptions; DbSystem or DSN
// required), "Location" (required, otherwise unused), "Port" (read, unused). The connection
// string is "DSN=<DSN>; UID=<User>; PWD=<PassWd>", followed by the driver's connect, read and
// write time-outs, so that no statement can wait for ever on a server that stopped answering.
// The configuration is read by the constructor only.
//
// One database session serves the whole process: it is opened by the first storage that
// connects and kept until it is found lost, when reconnect opens a new one; the driver search
// runs once per process.
//
// Threads: the constructor and loadState run on the main thread during start-up; storeValue and
// reconnect run afterwards on one thread at a time (the write-behind stage's worker). No locks:
// the phases never overlap. Every log line goes to the logger given to the constructor, or
// later to setLogger; it must outlive the storage.
class CDataBaseStateStorage : public CStorageBackEnd
{
public:
    // Connects (unless the process is connected already), makes sure the catalogue database
    // exists, finds or creates the scene's database and reads its list of stream tables.
    // Throws std::runtime_error with the texts "Data base parameters are incompletely
    // specified.", "NoODBC" (the connection failed; logged first), "Connection Error" or
    // "SQL Syntax Error" (the catalogue database cannot be checked or created). When neither a
    // matching driver nor data source is installed it prints a warning and returns without a
    // session; loadState then throws. A scene database that cannot be created is logged and
    // leaves the storage without one (every later store then fails with a log line).
    CDataBaseStateStorage(CLogger& logger, Poco::Util::AbstractConfiguration& config,
                          const std::string& keyPrefix, const std::string& storageName);
    ~CDataBaseStateStorage() override;

    // Every row of every stream table known at start-up, under its event stream name. Throws
    // std::runtime_error "No DataBase Session" without a session, and a default-constructed
    // std::exception for a stored value that cannot be decoded. A table that cannot be read is
    // logged and skipped, as is a table that no event stream owns.
    void loadState(StoredState& state) override;

    // Inserts or updates the variable's row, creating its stream's table when needed. A failed
    // statement is logged; when it failed because the connection is gone the result says so (and
    // the rest of the store is not tried), otherwise the change fails for good, as does a value
    // too long for its column ("Cannot store", logged). A value whose type has no stored form
    // fails with that reason, unlogged.
    tStoreResult storeValue(const std::string& eventStreamName, const std::string& variableName,
                            const CFieldValue& value, std::string& reason) override;
    // The same for many changes: the rows of each table go in multi-row statements, all in one
    // transaction. When a statement is refused the transaction is rolled back and every row is
    // written on its own, so that only a row the server refuses fails, with its own line. A lost
    // connection gives back every change that was not committed as lost.
    void storeValues(std::vector<CChange>& changes, const tFailedForGood& failedForGood) override;

    // Replaces the process-wide session by a new one with the same connection string. The
    // table list is read again from the server afterwards, since a statement that failed with
    // the connection may have been carried out all the same.
    bool reconnect(std::string& reason) override;

    // The scene database in use; empty when none could be found or created.
    const std::string& getCurrentDatabase() const { return mCurrentDatabase; }

    // Forgets the process-wide session, connection string and driver search, so that the next
    // storage connects from scratch. For tests: the server builds one storage per process.
    static void resetSharedConnection();

private:
    // The driver's time-outs (seconds) for opening the connection and for each read and write.
    static constexpr int kConnectSeconds = 5;
    static constexpr int kReadWriteSeconds = 5;
    // What the value columns (TINYBLOB, BLOB) hold on a MySQL-compatible server.
    static constexpr int32_t kTinyValueBytes = 255;
    static constexpr int32_t kLargeValueBytes = 65535;

    // Which handle a failed statement reported.
    enum class tFailure
    {
        None,
        Connection,
        Statement,
    };

    static bool hasSession();
    // Runs one statement through the shared session. A failure is logged at warning priority
    // ("ERROR: %s" for the connection, "Syntax ERROR: %s" for the statement, unless quiet) and
    // returned; one that shows the connection gone also sets mConnectionLost.
    // Callers test for the session first; without one this throws "No DataBase Session".
    tFailure execute(const std::function<void(Poco::Data::Session&)>& statement, bool quiet = false);
    // True for the diagnostics of a statement that failed because the connection is gone.
    static bool isConnectionLoss(const Poco::Exception& e);
    // The logged text of a database failure: "ODBC Error: " followed by the diagnostics, never
    // the connection string (it holds the password).
    static std::string diagnosticText(const Poco::Exception& e);

    // Connection (main thread, constructor).
    bool findOdbcSource(const std::string& system, const std::string& dsn);
    // The keys named in its lines lie below keyPrefix (with its ".").
    void connect(const std::string& dsn, const std::string& keyPrefix);
    // The shared connection string with the time-outs.
    static std::string connectionText();
    // A new session over connectionText(); throws as the framework's session factory does.
    static std::shared_ptr<Poco::Data::Session> openSession();
    CLogger& logger() const { return *mLogger; }

    // Catalogue.
    bool configDatabaseExists();
    void createConfigDatabase();
    void loadDatabaseMap();
    bool findSceneDatabase(const std::string& sceneName);
    bool createSceneDatabase(const std::string& sceneName);
    void createEventStreamTable();
    void loadTableMaps();
    // Empty when the stream has no table yet.
    const std::string& tableForStream(const std::string& streamName) const;
    std::string createStreamTable(const std::string& streamName);
    std::string makeTableName(const std::string& streamName) const;
    // "db.table" for the current database, each name as sqlIdentifier gives it.
    std::string qualified(const std::string& table) const;

    // Variable rows.
    struct CRow;
    // Every change without a result is lost with the connection.
    static void connectionLost(std::vector<CChange>& changes);
    // Writes every table's rows; false, with everything rolled back, when a statement failed.
    bool writeInOneTransaction(std::map<std::string, std::vector<CRow>>& tables);
    // Inserts or updates the rows in one statement; true when it succeeded.
    bool writeRows(const std::string& table, CRow* rows, std::size_t count, bool quiet);
    void loadTable(const std::string& table, VariableValues& rows);

    // DataBaseName -> SceneName: the rows of tw_config.databases.
    std::map<std::string, std::string> mDatabases;
    // Every database the server listed at start-up: generated names avoid them.
    std::set<std::string> mServerDatabases;
    // Every table of the scene database but its list of stream tables.
    std::set<std::string> mTables;
    // TableName -> EventStreamName: the rows of the scene database's eventstreamtable.
    std::map<std::string, std::string> mStreamTables;
    // EventStreamName -> the first of its tables in name order, looked up on every store.
    std::unordered_map<std::string, std::string> mTableOfStream;
    std::string mCurrentDatabase;
    // Set by execute when a statement found the connection gone; storeValue clears it first.
    bool mConnectionLost = false;
};
