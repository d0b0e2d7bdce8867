#include "app/ZandrelServerApp.h"

#include "app/CConnectionAcceptor.h"
#include "app/CMonitorServer.h"
#include "app/CMySocketReactor.h"
#include "app/CSignalHandler.h"
#include "app/StartStopMessageWriter.h"
#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "session/CAuthenticator.h"
#include "session/CPasswordFileAuthenticator.h"
#include "session/CPlugInAuthenticator.h"
#include "session/CSession.h"
#include "session/CSimpleDebugAuthenticator.h"
#include "state/CStateStorage.h"
#include "storage/CDataBaseStateStorage.h"
#include "storage/CFileStateStorage.h"
#include "storage/CWriteBehindStorage.h"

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

const char* const kVersion = "1.307";
const int kDefaultPort = 12345;
const char* const kDefaultInterface = "0.0.0.0";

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
    // Before the base applies the logging configuration, which builds the channels.
    CSignalHandler::makeLogFilesReopenable(config());
    Poco::Util::ServerApplication::initialize(self);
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
}

void ZandrelServerApp::handleOption(const std::string& name, const std::string& value)
{
    Poco::Util::ServerApplication::handleOption(name, value);
    if (name == "help")
        mHelpRequested = true;
    else if (name == "version")
        mVersionRequested = true;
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
    // Both back ends take their keys below kConfigStorageParams and the storage name "Default".
    CRefPtr<CStorageBackEnd> backEnd;
    if (system == "SimpleFileSystem")
        backEnd = CRefPtr<CStorageBackEnd>(new CFileStateStorage(config(), kConfigStorageParams, "Default"));
    else if (system == "DataBase")
        backEnd = CRefPtr<CStorageBackEnd>(
            new CDataBaseStateStorage(getLogger(), config(), kConfigStorageParams, "Default"));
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

    // Only the low 16 bits count, as the port is a 16-bit number on the wire.
    const auto port = static_cast<Poco::UInt16>(config().getInt(kConfigPort, kDefaultPort));
    const std::string interfaceText = config().getString(kConfigInterface, kDefaultInterface);

    CLogger& log = getLogger();
    log.information("Zandrel Server: initializing...");
    const std::string behindAfterText =
        config().getString(kConfigBehindAfter, std::to_string(COverloadWatch::kDefaultBusyLimit.count()));
    int behindAfter = 0;
    if (!Poco::NumberParser::tryParse(behindAfterText, behindAfter) || behindAfter < 0 || behindAfter > kMaxBehindAfter)
    {
        log.error(CLogger::format("Zandrel Server: Invalid value \"%s\" of %s: milliseconds from 0 to %d expected.",
                                  behindAfterText.c_str(), kConfigBehindAfter, kMaxBehindAfter));
        return EXIT_CONFIG;
    }
    CMonitorServer::CSettings monitorSettings;
    try
    {
        monitorSettings = CMonitorServer::readSettings(config());
    }
    catch (const std::invalid_argument& e)
    {
        log.error(e.what());
        return EXIT_CONFIG;
    }
    mSession = std::make_unique<CSession>();
    mSession->setApplication(this);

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
        return EXIT_CONFIG;
    }
    // Loads the stored state now; a failure passes to the framework.
    if (!storage.isNull())
        mSession->setStateStorage(storage.get());

    const auto cannotLoadAuthenticator = [&log](const std::string& reason) {
        log.error(CLogger::format("Zandrel Server: Cannot load Authenticator module: %s", reason.c_str()));
        return EXIT_CONFIG;
    };
    CRefPtr<CAuthenticator> authenticator;
    std::string authenticatorName;
    try
    {
        std::string& name = authenticatorName;
        name = config().getString(kConfigAuthenticatorName, "");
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

    // Not guarded: an address the framework cannot parse or resolve ends the process with 70.
    const std::string addressText = CLogger::format("%s%c%hu", interfaceText.c_str(), ':', port);
    const Poco::Net::SocketAddress address(addressText);

    const auto cannotBind = [&log, &addressText](const std::string& reason) {
        log.critical(CLogger::format("Cannot bind to interface \"%s\": %s", addressText.c_str(), reason.c_str()));
        return EXIT_OSERR;
    };
    Poco::Net::ServerSocket listener;
    try
    {
        // Address reuse lets the server start again at once while connections of its previous
        // run linger in TIME_WAIT; a port that another socket listens on is still refused.
        // Port sharing stays off, so two servers can never listen on the same port.
        listener.bind(address, true, false);
        // The system's largest backlog: a scene's clients that come back at once (after a restart
        // or a network blip) wait in it for the acceptor instead of being refused and retrying
        // for seconds.
        listener.listen(CConnectionAcceptor::largestBacklog());
    }
    catch (const Poco::Net::NetException& e)
    {
        return cannotBind(e.message());
    }
    catch (const std::exception& e)
    {
        return cannotBind(e.what());
    }
    catch (...)
    {
        return cannotBind("Unknown error");
    }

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
    CConnectionAcceptor acceptor(listener, reactor);

    const Poco::Net::SocketAddress bound = listener.address();
    log.information(CLogger::format("Zandrel Server:   Binding to interface %s:%hu...",
                                    bound.host().toString().c_str(), bound.port()));
    if (authenticatorName == "DummyAuthenticator" && !bound.host().isLoopback())
        log.warning(CLogger::format("Zandrel Server:   The debug authenticator serves %s, which is not a loopback "
                                    "address: anyone who reaches it can log in under any name.",
                                    bound.host().toString().c_str()));

    StartStopMessageWriter writer(*this, reactor);
    log.information("Zandrel Server:   ... done.");
    log.information("Zandrel Server: initialized.");

    mSignals->beginServing();
    Poco::Thread thread;
    thread.start(writer);
    if (monitor)
        monitor->start();
    mSignals->waitForTermination();
    // Nothing answers "ok" once shutdown has begun.
    monitor.reset();
    // The reactor's wait returns at once, the loop ends after that pass and every connection
    // gets its shutdown call; each reports its client lost before the thread ends.
    reactor.stop();
    thread.join();
    // No change can come any more: what still waits is written now, or given up after a bound.
    if (!storage.isNull())
        storage->drain();
    return EXIT_OK;
}
