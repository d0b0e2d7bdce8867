#include "app/ZandrelServerApp.h"

#include "app/CConfigurationCheck.h"
#include "app/CConnectionAcceptor.h"
#include "app/CMonitorServer.h"
#include "app/CMySocketReactor.h"
#include "app/CServiceNotifier.h"
#include "app/CSignalHandler.h"
#include "app/StartStopMessageWriter.h"
#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "session/CAuthenticationThread.h"
#include "session/CAuthenticator.h"
#include "session/CPasswordFileAuthenticator.h"
#include "session/CPlugInAuthenticator.h"
#include "session/CSession.h"
#include "session/CSimpleDebugAuthenticator.h"
#include "state/CStateStorage.h"
#include "storage/CDataBaseStateStorage.h"
#include "storage/CFileStateStorage.h"
#include "storage/CWriteBehindStorage.h"
#include "transport/CConnectionLimits.h"
#include "transport/CTlsContext.h"
#include "transport/CTlsPort.h"
#include "transport/CTransportLayer.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Thread.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>

namespace
{

const char* const kConfigPort = "Zandrel.port";
const char* const kConfigInterface = "Zandrel.interface";
const char* const kConfigStorageSystem = "Zandrel.StateStore.System";
const char* const kConfigStorageParams = "Zandrel.StateStore.Params";
const char* const kConfigAuthenticator = "Zandrel.authenticator";
const char* const kConfigAuthenticatorName = "Zandrel.authenticator.name";
const char* const kConfigBehindAfter = "Zandrel.overload.behindAfterMillis";
const int kMaxBehindAfter = 60000;
const char* const kConfigFlushDelay = "Zandrel.output.flushDelayMicros";
const int kMaxFlushDelay = 100000;
// A millisecond: a client that asks and waits never waits for it (its connection wrote nothing
// in the last millisecond), while many clients that each get a packet or two per pass get them
// in about a fifth of the sends.
const int kDefaultFlushDelay = 1000;
const char* const kConfigCoalescePositions = "Zandrel.output.coalescePositions";
const char* const kConfigNewcomerShare = "Zandrel.overload.newcomerShareMicros";
const int kMaxNewcomerShare = 1000000;
const char* const kConfigScene = "Zandrel.scene";
const char* const kConfigTls = "Zandrel.tls";
const char* const kConfigTlsPort = "Zandrel.tls.port";
const char* const kConfigTlsInterface = "Zandrel.tls.interface";
// How long an orderly stop waits for a state storage that does not answer. Below the 90 s after
// which systemd ends a service that does not stop, with room for the rest of the shutdown.
const char* const kConfigShutdownLimit = "Zandrel.StateStore.shutdownLimit";
const int kDefaultShutdownLimit = 60;
const int kMaxShutdownLimit = 86400;

const char* const kVersion = ZANDREL_VERSION;  // the project's version, from CMake

const char* const kConfigAuthenticatorThreads = "Zandrel.authenticator.threads";
const char* const kConfigHelloTimeout = "Zandrel.limits.helloTimeout";
const char* const kConfigLoginTimeout = "Zandrel.limits.loginTimeout";
const char* const kConfigConnectionsPerAddress = "Zandrel.limits.connectionsPerAddress";
const char* const kConfigPacketsPerSecond = "Zandrel.limits.packetsPerSecond";
const char* const kConfigPacketBurst = "Zandrel.limits.packetBurst";
const int kDefaultPort = 12345;
const char* const kDefaultInterface = "0.0.0.0";
const char* const kDefaultScene = "Default";

const std::vector<std::string> kStorageSystems{"", "SimpleFileSystem", "DataBase"};
const std::vector<std::string> kAuthenticators{"", "DummyAuthenticator", "PlugInAuthenticator",
                                                "PasswordFileAuthenticator"};

std::string storageKey(const char* name)
{
    return std::string(kConfigStorageParams) + "." + name;
}

// Storage keys that no storage refuses on its own: checked before anything starts.
void checkStorageKeys(const CConfigurationCheck& check)
{
    if (check.text(kConfigStorageSystem, "") == "DataBase")
        check.port(storageKey("Port"), 3306);
}

// The keys whose values make a storage refuse to start, checked again after its refusal to name
// the one at fault.
void recheckStorageKeys(const CConfigurationCheck& check)
{
    const std::string system = check.choice(kConfigStorageSystem, "", kStorageSystems);
    if (system == "SimpleFileSystem")
    {
        check.text(storageKey("dbsystem"), "", true);
    }
    else if (system == "DataBase")
    {
        check.text(storageKey("User"), "", true);
        check.text(storageKey("Location"), "", true);
        if (check.text(storageKey("DSN"), "").empty() && check.text(storageKey("DbSystem"), "").empty())
            throw CConfigurationError(storageKey("DSN"), "",
                                      "expected a data source name, as " + storageKey("DbSystem") + " is empty too");
    }
}

// After a component's own refusal line: the line that names the configuration key at fault,
// when a key is.
void explainRefusal(CLogger& log, const std::function<void()>& recheck)
{
    try
    {
        recheck();
    }
    catch (const CConfigurationError& e)
    {
        log.error(e.what());
    }
}

// Without a logging configuration every line goes to the console with a time stamp and its
// priority. Set on every logger, the start-up logger included, so that even a bad option is
// reported in this form; the configuration's logging.* keys are applied on top when it loads.
void installDefaultLogChannel()
{
    Poco::AutoPtr<Poco::PatternFormatter> formatter(
        new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i [%p] %t"));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel);
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, console));
    Poco::Logger::setChannel("", channel);
}

CConnectionLimits::Settings readLimits(const CConfigurationCheck& check)
{
    constexpr long long kDay = 86400;
    constexpr long long kMany = 1000000;
    CConnectionLimits::Settings limits;
    limits.mHelloTimeout = std::chrono::seconds(check.number(kConfigHelloTimeout, 10, 0, kDay));
    limits.mLoginTimeout = std::chrono::seconds(check.number(kConfigLoginTimeout, 300, 0, kDay));
    limits.mConnectionsPerAddress = static_cast<unsigned>(check.number(kConfigConnectionsPerAddress, 0, 0, kMany));
    limits.mPacketsPerSecond = static_cast<unsigned>(check.number(kConfigPacketsPerSecond, 0, 0, kMany));
    limits.mPacketBurst = static_cast<unsigned>(check.number(kConfigPacketBurst, 0, 0, kMany));
    if (limits.mPacketBurst > 0 && limits.mPacketsPerSecond == 0)
        throw CConfigurationError(kConfigPacketBurst, std::to_string(limits.mPacketBurst),
                                  std::string("0, as ") + kConfigPacketsPerSecond + " is 0: a burst needs a rate");
    return limits;
}

}  // namespace

ZandrelServerApp::ZandrelServerApp()
{
    installDefaultLogChannel();
}

ZandrelServerApp::~ZandrelServerApp() = default;

CLogger& ZandrelServerApp::getLogger()
{
    // The framework switches to the configured application logger while initializing; a logger
    // made earlier would still write to the start-up logger.
    if (!mLogger || &mLogger->framework() != &logger())
        mLogger = std::make_unique<CLogger>(logger());
    return *mLogger;
}

CSession* ZandrelServerApp::getSession()
{
    return mSession.get();
}

int ZandrelServerApp::exitCode(int runResult) const
{
    if (!mMainEntered && runResult == EXIT_CONFIG)
        return EXIT_SOFTWARE;
    return runResult;
}

void ZandrelServerApp::initialize(Poco::Util::Application& self)
{
    if (!mConfigFile.empty())
        loadNamedConfiguration();
    else
        loadConfigurationBesideExecutable();
    // Before the base applies the logging configuration, which builds the channels.
    CSignalHandler::makeLogFilesReopenable(config());
    Poco::Util::ServerApplication::initialize(self);
}

void ZandrelServerApp::loadConfigurationBesideExecutable()
{
    // The framework's own search would also take a ".json" file of the executable's name, which
    // is no configuration file of this server. So the three kinds are looked for here, in the
    // framework's order, beside the executable and then in each directory above it. Finding none
    // is fine: the server then runs on its defaults.
    for (const char* extension : {"properties", "ini", "xml"})
    {
        Poco::Path file(config().getString("application.baseName"));
        file.setExtension(extension);
        if (findFile(file))
            loadConfiguration(file.toString(), 0);
    }
}

void ZandrelServerApp::loadNamedConfiguration()
{
    // A service names its file; a missing or unreadable one must stop it rather than leave it
    // running on the defaults. The framework reports the failure (exit code 70, as for a file
    // beside the executable that cannot be read).
    const std::string option = "--config=" + mConfigFile;
    const std::string extension = Poco::Path(mConfigFile).getExtension();
    if (extension != "properties" && extension != "ini" && extension != "xml")
        throw Poco::InvalidArgumentException(option, "the file must end in .properties, .ini or .xml");
    try
    {
        loadConfiguration(mConfigFile, 0);
    }
    catch (const Poco::Exception& e)
    {
        throw Poco::FileException(option, e.displayText());
    }
}

void ZandrelServerApp::defineOptions(Poco::Util::OptionSet& options)
{
    Poco::Util::ServerApplication::defineOptions(options);
    options.addOption(Poco::Util::Option("help", "h", "display help information on command line arguments")
                          .required(false)
                          .repeatable(false));
    options.addOption(Poco::Util::Option("version", "v", "display version and copyright information")
                          .required(false)
                          .repeatable(false));
    options.addOption(Poco::Util::Option("config", "",
                                         "load the configuration from FILE (.properties, .ini or .xml) instead "
                                         "of looking for it beside the executable")
                          .required(false)
                          .repeatable(false)
                          .argument("FILE"));
}

void ZandrelServerApp::handleOption(const std::string& name, const std::string& value)
{
    Poco::Util::ServerApplication::handleOption(name, value);
    if (name == "help")
        mHelpRequested = true;
    else if (name == "version")
        mVersionRequested = true;
    else if (name == "config")
        mConfigFile = value;
}

void ZandrelServerApp::displayHelp()
{
    Poco::Util::HelpFormatter formatter(options());
    formatter.setCommand(commandName());
    formatter.setUsage("OPTIONS");
    formatter.format(std::cout);
    std::cout.flush();
}

void ZandrelServerApp::getBannerLines(std::deque<std::string>& lines) const
{
    lines.push_back("Zandrel Server");
    lines.push_back(CLogger::format("Version %s %d bit, built on Jul 29 2011", kVersion,
                                    static_cast<int>(sizeof(void*) * 8)));
    lines.push_back("Multi-user server for shared 3D scenes");
}

void ZandrelServerApp::displayBanner() const
{
    std::deque<std::string> lines;
    getBannerLines(lines);
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    std::printf("\n");
}

CRefPtr<CWriteBehindStorage> ZandrelServerApp::createStateStorage(const std::string& system)
{
    // Both back ends take their keys below kConfigStorageParams and the scene's name: the file
    // storage's folder, the database storage's scene in its catalogue.
    CRefPtr<CStorageBackEnd> backEnd;
    if (system == "SimpleFileSystem")
        backEnd = CRefPtr<CStorageBackEnd>(new CFileStateStorage(config(), kConfigStorageParams, mScene));
    else if (system == "DataBase")
        backEnd = CRefPtr<CStorageBackEnd>(
            new CDataBaseStateStorage(getLogger(), config(), kConfigStorageParams, mScene));
    else
        throw std::runtime_error(
            CLogger::format("Unsupported storage system type '%s' specified.", system.c_str()));
    // Writes leave the network thread: the relay never waits for a disk or a database.
    return CRefPtr<CWriteBehindStorage>(new CWriteBehindStorage(backEnd, getLogger().framework()));
}

CRefPtr<CAuthenticator> ZandrelServerApp::createAuthenticator(const std::string& name)
{
    if (name == "DummyAuthenticator")
        return CRefPtr<CAuthenticator>(
            new CSimpleDebugAuthenticator(*this, config(), kConfigAuthenticator));
    if (name == "PlugInAuthenticator")
        return CRefPtr<CAuthenticator>(
            new CPlugInAuthenticator(*this, config(), kConfigAuthenticator));
    if (name == "PasswordFileAuthenticator")
        return CRefPtr<CAuthenticator>(
            new CPasswordFileAuthenticator(*this, config(), kConfigAuthenticator));
    throw std::runtime_error(
        CLogger::format("Unsupported authenticator type '%s' specified.", name.c_str()));
}

int ZandrelServerApp::main(const std::vector<std::string>&)
{
    mMainEntered = true;

    if (mVersionRequested || !mHelpRequested)
    {
        displayBanner();
        if (!mVersionRequested)
            std::printf("\n");
    }
    if (mHelpRequested)
        displayHelp();
    // The banner comes before the first log line, also where stdout is a pipe.
    std::fflush(stdout);
    if (mHelpRequested || mVersionRequested)
        return EXIT_OK;

    // Before the first thread of the server starts (the storage's), so that every thread
    // inherits the blocked signals.
    mSignals = std::make_unique<CSignalHandler>(logger());

    CLogger& log = getLogger();
    const CConfigurationCheck check(config());
    Poco::UInt16 port = 0;
    std::string interfaceText;
    Poco::UInt16 tlsPort = 0;
    std::string tlsInterfaceText;
    long long behindAfter = 0;
    CMonitorServer::CSettings monitorSettings;
    CConnectionLimits::Settings limitSettings;
    unsigned checkThreads = 1;
    long long flushDelay = 0;
    bool coalescePositions = true;
    long long newcomerShare = 0;
    long long shutdownLimit = 0;
    try
    {
        port = check.port(kConfigPort, kDefaultPort, CConfigurationCheck::kScenePortNotANumberExitCode);
        interfaceText = config().getString(kConfigInterface, kDefaultInterface);
        tlsPort = check.port(kConfigTlsPort, 0);
        tlsInterfaceText = config().getString(kConfigTlsInterface, interfaceText);
        mScene = check.name(kConfigScene, kDefaultScene);
        behindAfter = check.number(kConfigBehindAfter, COverloadWatch::kDefaultBusyLimit.count(), 0, kMaxBehindAfter);
        flushDelay = check.number(kConfigFlushDelay, kDefaultFlushDelay, 0, kMaxFlushDelay);
        coalescePositions = check.flag(kConfigCoalescePositions, true);
        newcomerShare = check.number(kConfigNewcomerShare, CNetworkReactor::kNewcomerShare.count(), 0, kMaxNewcomerShare);
        shutdownLimit = check.number(kConfigShutdownLimit, kDefaultShutdownLimit, 0, kMaxShutdownLimit);
        checkStorageKeys(check);
        monitorSettings = CMonitorServer::readSettings(check);
        limitSettings = readLimits(check);
        checkThreads = static_cast<unsigned>(check.number(kConfigAuthenticatorThreads, 1, 1, 64));
    }
    catch (const CConfigurationError& e)
    {
        log.error(e.what());
        return e.exitCode();
    }

    log.information("Zandrel Server: initializing...");
    mSession = std::make_unique<CSession>();
    mSession->setApplication(this);
    // Every connection is a CTransportLayer (the acceptor's and the TLS port's alike), so a relay
    // goes to all its recipients in one call.
    mSession->setPacketFanOut(&CTransportLayer::fanOut());

    CRefPtr<CWriteBehindStorage> storage;
    try
    {
        const std::string system = config().getString(kConfigStorageSystem, "");
        if (!system.empty())
        {
            log.information(CLogger::format("Zandrel Server:   Loading state storage '%s'...", system.c_str()));
            storage = createStateStorage(system);
            log.information("Zandrel Server:   ... done.");
        }
        else
        {
            log.information("Zandrel Server:   No state storage specified.");
            log.information("Zandrel Server:   Scene state is lost when the server shuts down.");
        }
    }
    catch (const std::exception& e)
    {
        log.error(CLogger::format("Cannot connect to data base: %s", e.what()));
        explainRefusal(log, [&check] { recheckStorageKeys(check); });
        return EXIT_CONFIG;
    }
    // Loads the stored state now; a failure passes to the framework.
    if (!storage.isNull())
        mSession->setStateStorage(storage.get());

    const auto cannotLoadAuthenticator = [&log, &check](const std::string& reason) {
        log.error(CLogger::format("Zandrel Server: Cannot load Authenticator module: %s", reason.c_str()));
        explainRefusal(log, [&check] { check.choice(kConfigAuthenticatorName, "", kAuthenticators); });
        return EXIT_CONFIG;
    };
    CRefPtr<CAuthenticator> authenticator;
    try
    {
        std::string name = config().getString(kConfigAuthenticatorName, "");
        if (name.empty())
        {
            log.information("Zandrel Server:   No authenticator specified. Using internal dummy authentificator.");
            log.information("Zandrel Server:   To log in, specify the same string for username and password.");
            name = "DummyAuthenticator";
        }
        log.information(CLogger::format("Zandrel Server:   Loading authenticator '%s'...", name.c_str()));
        authenticator = createAuthenticator(name);
        log.information("Zandrel Server:   ... done.");
    }
    catch (const Poco::Exception& e)
    {
        return cannotLoadAuthenticator(e.displayText());
    }
    catch (const std::exception& e)
    {
        return cannotLoadAuthenticator(e.what());
    }
    catch (...)
    {
        log.error("Zandrel Server: Cannot load Authenticator module. Unknown error.");
        return EXIT_CONFIG;
    }
    mSession->setAuthenticator(authenticator.get());
    // SIGHUP has the authenticator read its own data again (the password file). Declared after
    // the authenticator, so the hook is gone before it is.
    const CSignalHandler::CRegistration authenticatorReload = mSignals->addReloadHook(
        "authenticator", [&authenticator](CLogger& reloadLog) { authenticator->reload(reloadLog); });
    // Every check but the debug authenticator's string comparison leaves the network thread: a
    // password hash of proper cost, or a plug-in that asks elsewhere, would hold every relay.
    std::unique_ptr<CAuthenticationThread> checks;
    const bool debugAuthenticator = dynamic_cast<CSimpleDebugAuthenticator*>(authenticator.get()) != nullptr;
    if (!debugAuthenticator)
    {
        checks = std::make_unique<CAuthenticationThread>(authenticator, checkThreads, log);
        mSession->setCredentialChecks(checks.get());
    }

    // The TLS port's pair is loaded before anything listens, so that a certificate or key that
    // cannot be used stops the start-up with the key and the path named.
    std::unique_ptr<CTlsContext> tls;
    if (tlsPort != 0)
    {
        try
        {
            tls = std::make_unique<CTlsContext>(config(), kConfigTls);
        }
        catch (const CTlsError& e)
        {
            log.error(CLogger::format("Zandrel Server: Cannot set up TLS: %s", e.what()));
            return CConfigurationCheck::kExitCode;
        }
    }

    // Binds and listens on the interface (named by its key) and port; 0, or the exit code after
    // the lines that say why not. An address the framework cannot parse or resolve ends the
    // process with 70: its own line, then the key at fault.
    const auto listenOn = [&log](Poco::Net::ServerSocket& listener, const char* interfaceKey,
                                 const std::string& interface, Poco::UInt16 portNumber) -> int {
        const std::string addressText = CLogger::format("%s%c%hu", interface.c_str(), ':', portNumber);
        Poco::Net::SocketAddress address;
        try
        {
            address = Poco::Net::SocketAddress(addressText);
        }
        catch (const Poco::Exception& e)
        {
            log.error(e.displayText());
            log.error(CConfigurationCheck::refusal(interfaceKey, interface,
                                                   "expected a numeric address or a host name that resolves"));
            return EXIT_SOFTWARE;
        }
        std::string reason;
        try
        {
            // Address reuse lets the server start again at once while connections of its
            // previous run linger in TIME_WAIT; a port that another socket listens on is still
            // refused. Port sharing stays off, so two servers can never listen on the same port.
            listener.bind(address, true, false);
            // The system's largest backlog: a scene's clients that come back at once (after a
            // restart or a network blip) wait in it for the acceptor instead of being refused
            // and retrying for seconds.
            listener.listen(CConnectionAcceptor::largestBacklog());
            return 0;
        }
        catch (const Poco::Net::NetException& e)
        {
            reason = e.message();
        }
        catch (const std::exception& e)
        {
            reason = e.what();
        }
        catch (...)
        {
            reason = "Unknown error";
        }
        log.critical(CLogger::format("Cannot bind to interface \"%s\": %s", addressText.c_str(), reason.c_str()));
        return EXIT_OSERR;
    };
    Poco::Net::ServerSocket listener;
    if (const int refused = listenOn(listener, kConfigInterface, interfaceText, port))
        return refused;
    Poco::Net::ServerSocket tlsListener;
    if (tls)
        if (const int refused = listenOn(tlsListener, kConfigTlsInterface, tlsInterfaceText, tlsPort))
            return refused;

    std::unique_ptr<CMonitorServer> monitor;
    if (monitorSettings.mPort != 0)
    {
        const std::string monitorAddress = monitorSettings.mInterface + ":" + std::to_string(monitorSettings.mPort);
        try
        {
            monitor = std::make_unique<CMonitorServer>(monitorSettings, mSession->metrics(), storage.get(), kVersion,
                                                       static_cast<double>(startTime().epochMicroseconds()) / 1e6);
        }
        catch (const Poco::Exception& e)
        {
            log.critical(CLogger::format("Cannot bind to monitoring interface \"%s\": %s", monitorAddress.c_str(),
                                         e.message().c_str()));
            return EXIT_OSERR;
        }
        log.information("Zandrel Server:   Monitoring on " + monitor->address() + " (/healthz, /metrics).");
    }

    CMySocketReactor reactor;
    reactor.setApplication(this);
    reactor.overload().setBusyLimit(std::chrono::milliseconds(behindAfter));
    if (checks)
        checks->setNotifier([&reactor, &checks] {
            reactor.post(CNetworkReactor::CCallback::to<&CAuthenticationThread::deliverResults>(*checks));
        });
    CConnectionLimits limits(reactor, limitSettings);
    reactor.setFlushDelay(std::chrono::microseconds(flushDelay));
    reactor.setCoalescePositions(coalescePositions);
    reactor.setNewcomerShare(std::chrono::microseconds(newcomerShare));
    // Avatar positions read in a pass are relayed together at its end, each client's at once.
    reactor.setFirstAtPassEnd(CNetworkReactor::CCallback::to<&CSession::sendBatchedRelays>(*mSession));
    mSession->batchPositionRelays(true);
    CConnectionAcceptor acceptor(listener, reactor);
    acceptor.setLimits(&limits);
    std::unique_ptr<CTlsPort> tlsHandshakes;
    std::unique_ptr<CConnectionAcceptor> tlsAcceptor;
    if (tls)
    {
        // The handshake is part of the hello time, which counts from the accept.
        tlsHandshakes = std::make_unique<CTlsPort>(
            *tls, reactor, *this, std::chrono::duration_cast<std::chrono::milliseconds>(limitSettings.mHelloTimeout));
        tlsHandshakes->setLimits(&limits);
        tlsAcceptor = std::make_unique<CConnectionAcceptor>(tlsListener, reactor, tlsHandshakes.get());
        tlsAcceptor->setLimits(&limits);
    }

    const Poco::Net::SocketAddress bound = listener.address();
    log.information(CLogger::format("Zandrel Server:   Binding to interface %s:%hu...",
                                    bound.host().toString().c_str(), bound.port()));
    const auto warnIfOpen = [&log, debugAuthenticator](const Poco::Net::IPAddress& host) {
        if (debugAuthenticator && !host.isLoopback())
            log.warning(CLogger::format("Zandrel Server:   The debug authenticator serves %s, which is not a loopback "
                                        "address: anyone who reaches it can log in under any name.",
                                        host.toString().c_str()));
    };
    warnIfOpen(bound.host());
    if (tls)
    {
        const Poco::Net::SocketAddress tlsBound = tlsListener.address();
        log.information(CLogger::format("Zandrel Server:   TLS on interface %s:%hu, certificate %s.",
                                        tlsBound.host().toString().c_str(), tlsBound.port(),
                                        tls->describe().c_str()));
        if (tlsBound.host() != bound.host())
            warnIfOpen(tlsBound.host());
    }

    StartStopMessageWriter writer(*this, reactor);
    log.information("Zandrel Server:   ... done.");
    log.information("Zandrel Server: initialized.");

    // Renewed certificates: connections accepted after a SIGHUP get the new pair.
    CSignalHandler::CRegistration tlsReload;
    if (tls)
        tlsReload = mSignals->addReloadHook("TLS certificate", [&tls](CLogger& reloadLog) {
            try
            {
                tls->reload();
                reloadLog.information("Zandrel Server: TLS certificate loaded again: " + tls->describe() + ".");
            }
            catch (const CTlsError& e)
            {
                reloadLog.warning(CLogger::format("Zandrel Server: Cannot load the TLS certificate again, the old one "
                                                  "stays in use: %s",
                                                  e.what()));
            }
        });

    // A second termination request gives up storing what still waits at once; the drain below
    // logs what was and was not stored.
    CSignalHandler::CRegistration giveUpStoring;
    if (!storage.isNull())
        giveUpStoring = mSignals->addTerminationAgainHook("state storage", [&storage] { storage->abandon(); });

    mSignals->beginServing();
    Poco::Thread thread;
    thread.start(writer);
    if (monitor)
        monitor->start();
    mSignals->waitForTermination();
    CServiceNotifier::stopping();
    // Nothing answers "ok" once shutdown has begun.
    monitor.reset();
    // The reactor's wait returns at once, the loop ends after that pass and every connection
    // gets its shutdown call; each reports its client lost before the thread ends.
    reactor.stop();
    thread.join();
    // The clients are gone; a check still running is waited for a while, then abandoned.
    if (checks)
    {
        checks->stop(CAuthenticationThread::kShutdownLimit);
        mSession->setCredentialChecks(nullptr);
    }
    // No change can come any more: what still waits is written now, however long that takes
    // while the storage answers, or given up once it has not answered for the limit.
    if (!storage.isNull())
        storage->drain(std::chrono::seconds(shutdownLimit));
    return EXIT_OK;
}
