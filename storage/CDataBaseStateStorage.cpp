#include "storage/CDataBaseStateStorage.h"

#include "core/CLogger.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/ODBC/Connector.h>
#include <Poco/Data/ODBC/ODBCException.h>
#include <Poco/Data/ODBC/Utility.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/SessionFactory.h>
#include <Poco/Format.h>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace
{

// What every storage of the process shares: one session, opened once and kept until exit.
struct CSharedConnection
{
    std::shared_ptr<Poco::Data::Session> mSession;
    std::string mConnectionString;
    Poco::Data::ODBC::Utility::DriverMap mDrivers;
    Poco::Data::ODBC::Utility::DSNMap mDataSources;
    bool mSearchDone = false;
};

CSharedConnection& shared()
{
    static CSharedConnection connection;
    return connection;
}

// The client library's codes for a connection that broke or could not be made (server gone,
// lost during a query, cannot connect) and the server's for a connection it ended (killed,
// shutting down). Their SQLSTATE is not always of the connection class 08.
bool isConnectionError(const std::string& sqlState, long nativeError)
{
    switch (nativeError)
    {
    case 1053:  // server shutdown in progress
    case 1927:  // connection was killed
    case 2002:
    case 2003:
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:
        return true;
    default:
        return sqlState.compare(0, 2, "08") == 0;
    }
}

// The driver's first diagnostic record of a failed connection.
struct CConnectDiagnostic
{
    std::string mState;
    long mNative = 0;
    std::string mMessage;
};

// The framework's connector drops the driver's diagnostics when a connection cannot be made, so
// the same connection is tried once more through the driver manager itself to read them.
CConnectDiagnostic probeConnection(const std::string& connectionText, int timeoutSeconds)
{
    CConnectDiagnostic diagnostic;
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return diagnostic;
    SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC connection = SQL_NULL_HDBC;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection)))
    {
        SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(timeoutSeconds)), 0);
        std::string text = connectionText;
        const SQLRETURN result = SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                                  SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        if (SQL_SUCCEEDED(result))
            SQLDisconnect(connection);
        else if (SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_DBC, connection, 1, state, &native, message,
                                             static_cast<SQLSMALLINT>(sizeof message), &length)))
            diagnostic = {reinterpret_cast<const char*>(state), native, reinterpret_cast<const char*>(message)};
        SQLFreeHandle(SQL_HANDLE_DBC, connection);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
    return diagnostic;
}

// One line, after the full diagnostics, that tells the usual causes of a refused connection
// apart by the driver's SQLSTATE, naming the keys to look at.
std::string connectionDiagnosis(const CConnectDiagnostic& diagnostic, const std::string& prefix)
{
    if (diagnostic.mState.empty())
        return "Zandrel Server: Cannot connect to the data base, and the driver does not say why.";
    std::string cause = "the connection was refused";
    if (diagnostic.mState == "IM002")
        cause = "ODBC has no data source of the name that " + prefix + "DSN gives (see odbc.ini)";
    else if (diagnostic.mState == "28000")
        cause = "the data base refused the user or the password (" + prefix + "User, " + prefix + "PassWd)";
    else if (isConnectionError(diagnostic.mState, diagnostic.mNative))
        cause = "the data base server cannot be reached";
    std::string message = diagnostic.mMessage;
    message.erase(std::remove(message.begin(), message.end(), '\n'), message.end());
    return CLogger::format("Zandrel Server: Cannot connect to the data base: %s. SQLSTATE %s: %s", cause.c_str(),
                           diagnostic.mState.c_str(), message.c_str());
}

template <class E> bool diagnosesConnectionLoss(const E& e)
{
    const auto& diagnostics = e.diagnostics();
    for (int i = 0; i < diagnostics.count(); ++i)
        if (isConnectionError(diagnostics.sqlState(i), diagnostics.nativeError(i)))
            return true;
    return false;
}

}  // namespace

CDataBaseStateStorage::CDataBaseStateStorage(CLogger& logger, Poco::Util::AbstractConfiguration& config,
                                             const std::string& keyPrefix, const std::string& storageName)
    : CStorageBackEnd(storageName, &logger)
{
    const std::string prefix = keyPrefix + ".";
    const std::string dsn = config.getString(prefix + "DSN", "");
    const std::string user = config.getString(prefix + "User", "");
    const std::string password = config.getString(prefix + "PassWd", "");
    const std::string system = config.getString(prefix + "DbSystem", "");
    const std::string location = config.getString(prefix + "Location", "");
    config.getString(prefix + "Port", "3306");  // accepted for compatibility; the data source decides

    if (user.empty() || location.empty() || (system.empty() && dsn.empty()))
        throw std::runtime_error("Data base parameters are incompletely specified.");

    logger.information(CLogger::format("Zandrel Server: Using for storage %s", system.c_str()));
    Poco::Data::ODBC::Connector::registerConnector();

    CSharedConnection& connection = shared();
    if (!connection.mSearchDone)
    {
        Poco::Data::ODBC::Utility::drivers(connection.mDrivers);
        Poco::Data::ODBC::Utility::dataSources(connection.mDataSources);
    }
    if (!findOdbcSource(system, dsn))
    {
        // Not an error here: the load that follows at start-up fails for want of a session.
        std::printf("WARNING: No driver OR DSN found.");
        std::fflush(stdout);
        return;
    }

    if (!connection.mSession)
    {
        connection.mConnectionString = CLogger::format("%s UID=%s; PWD=%s", connection.mConnectionString.c_str(),
                                                      user.c_str(), password.c_str());
        connect(dsn, prefix);
    }

    loadDatabaseMap();
    if (!findSceneDatabase(mName))
        createSceneDatabase(mName);  // a failure is logged; the storage goes on without one
    loadTableMaps();
}

CDataBaseStateStorage::~CDataBaseStateStorage() = default;

void CDataBaseStateStorage::resetSharedConnection()
{
    shared() = CSharedConnection();
}

bool CDataBaseStateStorage::hasSession()
{
    return static_cast<bool>(shared().mSession);
}

bool CDataBaseStateStorage::findOdbcSource(const std::string& system, const std::string& dsn)
{
    CSharedConnection& connection = shared();
    if (!connection.mSearchDone)
    {
        connection.mSearchDone = true;
        bool driverFound = false;
        for (const auto& driver : connection.mDrivers)
        {
            if (driver.first.find(system) != std::string::npos)
            {
                driverFound = true;
                break;
            }
        }
        bool sourceFound = false;
        for (const auto& source : connection.mDataSources)
        {
            if (source.first.find(dsn) != std::string::npos &&
                source.second.find(system) != std::string::npos)
            {
                sourceFound = true;
                break;
            }
        }
        if (!driverFound && !sourceFound)
            return false;
    }
    // The configured name, not the matching entry's: the driver manager resolves it. Set rather
    // than appended, so that a storage made after a failed connection starts from a clean text.
    if (!connection.mSession)
        connection.mConnectionString = CLogger::format("DSN=%s;", dsn.c_str());
    return true;
}

void CDataBaseStateStorage::connect(const std::string& dsn, const std::string& keyPrefix)
{
    CSharedConnection& connection = shared();
    if (connection.mConnectionString.empty())
        return;
    const auto failed = [this, &keyPrefix](const Poco::Exception& e) {
        logger().error("Zandrel Server: Connection to database failed!\n");
        logger().error(CLogger::format("ERROR REASON: %s\n", diagnosticText(e).c_str()));
        logger().error(connectionDiagnosis(probeConnection(connectionText(), kConnectSeconds), keyPrefix));
        return std::runtime_error("NoODBC");
    };
    try
    {
        connection.mSession = openSession();
    }
    catch (const Poco::Data::ODBC::ConnectionException& e)
    {
        throw failed(e);
    }
    catch (const Poco::Data::ConnectionFailedException& e)
    {
        // What the connector throws when the driver refuses the connection string.
        throw failed(e);
    }
    if (connection.mSession->isConnected())
        logger().information(CLogger::format("Zandrel Server: Connected to %s", dsn.c_str()));
}

std::string CDataBaseStateStorage::connectionText()
{
    // The time-outs travel in the connection string, where MariaDB Connector/ODBC reads them;
    // the login time-out is the ODBC attribute for the same bound.
    return CLogger::format("%s; CONN_TIMEOUT=%d; READ_TIMEOUT=%d; WRITE_TIMEOUT=%d", shared().mConnectionString.c_str(),
                           kConnectSeconds, kReadWriteSeconds, kReadWriteSeconds);
}

std::shared_ptr<Poco::Data::Session> CDataBaseStateStorage::openSession()
{
    auto session = std::make_shared<Poco::Data::Session>(Poco::Data::SessionFactory::instance().create(
        Poco::Data::ODBC::Connector::KEY, connectionText(), static_cast<std::size_t>(kConnectSeconds)));
    // The session reads values up to the largest the schema holds instead of its default of one
    // kilobyte.
    session->setProperty("maxFieldSize", Poco::Any(static_cast<std::size_t>(kLargeValueBytes) + 1));
    return session;
}

bool CDataBaseStateStorage::reconnect(std::string& reason)
{
    CSharedConnection& connection = shared();
    if (connection.mConnectionString.empty())
    {
        reason = "no data source";
        return false;
    }
    try
    {
        // The old session is kept until a new one is open, so that a store without one still
        // reports the connection lost rather than the storage unusable.
        connection.mSession = openSession();
    }
    catch (const Poco::Exception& e)
    {
        reason = diagnosticText(e);
        // One line: the diagnostics come as several.
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        return false;
    }
    catch (const std::exception& e)
    {
        reason = e.what();
        return false;
    }
    // A statement that failed with the connection may have been carried out all the same: the
    // catalogue is read again from the server.
    mConnectionLost = false;
    loadTableMaps();
    if (mConnectionLost)
    {
        reason = "the connection was lost again while the table list was read";
        return false;
    }
    return true;
}

CDataBaseStateStorage::tFailure CDataBaseStateStorage::execute(
    const std::function<void(Poco::Data::Session&)>& statement, bool quiet)
{
    if (!hasSession())
        throw std::runtime_error("No DataBase Session");
    try
    {
        statement(*shared().mSession);
        return tFailure::None;
    }
    catch (const Poco::Data::ODBC::ConnectionException& e)
    {
        // Every failure of the connection handle counts as lost: reconnecting is the only cure.
        logger().warning(CLogger::format("ERROR: %s", diagnosticText(e).c_str()));
        mConnectionLost = true;
        return tFailure::Connection;
    }
    catch (const Poco::Data::NotConnectedException& e)
    {
        logger().warning(CLogger::format("ERROR: %s", diagnosticText(e).c_str()));
        mConnectionLost = true;
        return tFailure::Connection;
    }
    catch (const Poco::Data::DataException& e)
    {
        // The statement handle's errors, and the library's own about binding and extraction.
        const bool lost = isConnectionLoss(e);
        if (!quiet || lost)
            logger().warning(CLogger::format("Syntax ERROR: %s", diagnosticText(e).c_str()));
        mConnectionLost = mConnectionLost || lost;
        return tFailure::Statement;
    }
}

bool CDataBaseStateStorage::isConnectionLoss(const Poco::Exception& e)
{
    using namespace Poco::Data::ODBC;
    if (const auto* statement = dynamic_cast<const StatementException*>(&e))
        return diagnosesConnectionLoss(*statement);
    return false;
}

std::string CDataBaseStateStorage::diagnosticText(const Poco::Exception& e)
{
    using namespace Poco::Data::ODBC;
    if (const auto* connection = dynamic_cast<const ConnectionException*>(&e))
        return connection->toString();
    if (const auto* statement = dynamic_cast<const StatementException*>(&e))
        return statement->toString();
    // The same layout for the library's other exceptions: its name, then the details. A lost
    // connection's only detail is the connection string.
    const bool detailIsConnectionString = dynamic_cast<const Poco::Data::NotConnectedException*>(&e) != nullptr;
    return Poco::format("ODBC Error: %s\n===================\n%s\n", std::string(e.what()),
                        detailIsConnectionString ? std::string() : e.message());
}
