#pragma once

// The throwaway MariaDB server that scripts/mariadb-test-server.sh starts for the tests (CTest
// fixture "zandrel_mariadb"): where it is, the ODBC data source that reaches it, and an
// administrator's session for preparing and inspecting what the storage did.

#include <Poco/Data/Session.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class CTestDataBase
{
public:
    // Reads the server's description from the state directory the build gave the fixture (or
    // from another server's state directory) and points the ODBC driver manager at its data
    // source (ODBCSYSINI, ODBCINI) for this process and the processes it starts. Throws
    // std::runtime_error when the server is not running.
    CTestDataBase();
    explicit CTestDataBase(const std::string& stateDirectory);

    static const char* dsn() { return "ZandrelTest"; }
    const std::string& user() const { return mUser; }
    const std::string& password() const { return mPassword; }
    const std::string& stateDirectory() const { return mStateDirectory; }

    // The storage keys for this server, below "Zandrel.StateStore.Params.".
    std::map<std::string, std::string> storageKeys() const;
    // A server's configuration keys for storing in this database: the storage system and every
    // storage key under its full name.
    std::map<std::string, std::string> serverKeys() const;

    // An administrator's session of its own (not the storage's), opened on first use.
    Poco::Data::Session& admin();
    // Forgets the administrator's session, after the server was restarted.
    void reopen() { mAdmin.reset(); }
    // Drops every database the storage may have made (tw_...), so that a test starts on an
    // empty server.
    void dropStorageDatabases();
    // The first column of every row of the query, as text.
    std::vector<std::string> column(const std::string& query);
    // "a|b|c" per row, NULL as "NULL", BLOB columns in upper-case hex via HEX() in the query.
    std::vector<std::string> rows(const std::string& query, std::size_t columns);
    void run(const std::string& statement);

private:
    std::string mStateDirectory;
    std::string mUser;
    std::string mPassword;
    std::unique_ptr<Poco::Data::Session> mAdmin;
};
