/*
 * Connects the tests to a running MariaDB test server through ODBC. The constructor reads the user
 * and password from the server's state directory and points the driver manager's environment at
 * that directory. Every query helper goes through one administrator session, which admin opens on
 * first use. column and rows run a query and return its results as text, run executes a statement
 * without results, and dropStorageDatabases combines column and run to remove every tw_ database.
 */
#include "tests/storage/CTestDataBase.h"

#include <Poco/Data/ODBC/Connector.h>
#include <Poco/Data/RecordSet.h>
#include <Poco/Data/SessionFactory.h>
#include <Poco/Data/Statement.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

using namespace Poco::Data::Keywords;

// Delegates with the directory from the ZANDREL_TEST_DB_DIR macro, so it fails the same way as the
// explicit form when server.env is absent there.
CTestDataBase::CTestDataBase() : CTestDataBase(ZANDREL_TEST_DB_DIR) {}

CTestDataBase::CTestDataBase(const std::string& stateDirectory) : mStateDirectory(stateDirectory)
{
    std::ifstream env(mStateDirectory + "/server.env");
    // A missing or unreadable server.env means no server was started, and the throw stops the
    // fixture before any ODBC call is tried.
    if (!env)
        throw std::runtime_error("no test database: " + mStateDirectory +
                                 "/server.env is missing (run the tests through ctest, which starts it)");
    std::string line;
    while (std::getline(env, line))
    {
        const std::size_t equals = line.find('=');
        // Lines without '=' are skipped. The split is at the first '=', so TEST_USER=a=b gives the
        // user a=b. Other keys are ignored, and a repeated key overwrites the earlier value.
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        if (key == "TEST_USER")
            mUser = line.substr(equals + 1);
        else if (key == "TEST_PASSWORD")
            mPassword = line.substr(equals + 1);
    }
    // The overwrite flag 1 replaces values inherited from the shell, so the driver manager reads
    // odbc.ini from this directory; processes started later inherit both variables.
    setenv("ODBCSYSINI", mStateDirectory.c_str(), 1);
    setenv("ODBCINI", (mStateDirectory + "/odbc.ini").c_str(), 1);
}

std::map<std::string, std::string> CTestDataBase::storageKeys() const
{
    return {{"DSN", dsn()}, {"User", mUser}, {"PassWd", mPassword}, {"DbSystem", "MariaDB"},
            {"Location", "127.0.0.1"}};
}

std::map<std::string, std::string> CTestDataBase::serverKeys() const
{
    std::map<std::string, std::string> keys{{"Zandrel.StateStore.System", "DataBase"}};
    for (const auto& [key, value] : storageKeys())
        keys["Zandrel.StateStore.Params." + key] = value;
    return keys;
}

Poco::Data::Session& CTestDataBase::admin()
{
    if (!mAdmin)
    {
        Poco::Data::ODBC::Connector::registerConnector();
        mAdmin = std::make_unique<Poco::Data::Session>(Poco::Data::SessionFactory::instance().create(
            Poco::Data::ODBC::Connector::KEY, std::string("DSN=") + dsn() + ";UID=" + mUser + ";PWD=" + mPassword));
        // Raised to 70000 so column and rows can fetch a value above the 65535 bytes the storage's
        // Large_Value column is reported to hold.
        mAdmin->setProperty("maxFieldSize", Poco::Any(std::size_t(70000)));
    }
    return *mAdmin;
}

void CTestDataBase::dropStorageDatabases()
{
    // The backslash escapes '_', which LIKE would otherwise match against any character. Names are
    // backquoted because some generated names, such as tw_a~b_2, are not bare identifiers.
    for (const std::string& name : column("SHOW DATABASES LIKE 'tw\\_%'"))
        run("DROP DATABASE `" + name + "`");
}

std::vector<std::string> CTestDataBase::column(const std::string& query)
{
    std::vector<std::string> values;
    admin() << query, into(values), now;
    return values;
}

std::vector<std::string> CTestDataBase::rows(const std::string& query, std::size_t columns)
{
    Poco::Data::Statement select(admin());
    select << query;
    select.execute();
    Poco::Data::RecordSet records(select);
    std::vector<std::string> result;
    for (std::size_t row = 0; row < records.rowCount(); ++row)
    {
        std::string text;
        for (std::size_t col = 0; col < columns; ++col)
        {
            if (col > 0)
                text += '|';
            // Columns are read by position, so the count must not exceed the select list. With
            // columns 3, a row x, NULL, AB becomes "x|NULL|AB".
            text += records.isNull(col, row) ? "NULL" : records.value(col, row).convert<std::string>();
        }
        result.push_back(text);
    }
    return result;
}

void CTestDataBase::run(const std::string& statement)
{
    admin() << statement, now;
}
