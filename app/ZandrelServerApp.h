#pragma once

#include "session/IServerApplication.h"

#include <Poco/Util/ServerApplication.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class CAuthenticator;
class CLogger;
class CSession;
class CSignalHandler;
class CWriteBehindStorage;
template <class T> class CRefPtr;

// The server process: command line, configuration, logging, and the start-up routine that wires
// session, state storage, authenticator, listening socket and network thread together.
//
// Lives on the stack of the process entry for the whole run and owns the session, which it
// deletes when it is destroyed (after the network thread has ended). Everything except
// getLogger and getSession runs on the main thread; those two are also called on the network
// thread while the main thread only waits, so neither changes anything then.
//
// Options (unix syntax, "--name" or "-h"/"-v"): the framework's daemon, umask and pidfile, then
// help, version and config. Configuration files are named after the executable
// ("zandrel-server.properties", ".ini", ".xml") and are searched beside it and in each parent
// directory, unless "--config=FILE" names the one file to load.
class ZandrelServerApp : public Poco::Util::ServerApplication, public IServerApplication
{
public:
    // Gives every framework logger the default console channel (local time stamp, priority),
    // which the configuration's logging keys may replace when it loads.
    ZandrelServerApp();
    ~ZandrelServerApp() override;
    ZandrelServerApp(const ZandrelServerApp&) = delete;
    ZandrelServerApp& operator=(const ZandrelServerApp&) = delete;

    // The logger over the application's framework logger (the one named by "application.logger"
    // once the configuration is loaded). There is one, so the separator flag is shared by all.
    CLogger& getLogger() override;
    // Null until the start-up routine has created it.
    CSession* getSession() override;

    // Maps the framework's run result to the process exit code. The framework reports a failure
    // while the options are processed or the configuration is loaded as a configuration error
    // (78); this server reserves 78 for a storage or authenticator that cannot be set up, and
    // ends with 70 for every exception nobody handles.
    int exitCode(int runResult) const;

    void displayHelp();
    void getBannerLines(std::deque<std::string>& lines) const;
    void displayBanner() const;

protected:
    void initialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    // The start-up routine: returns 0 after an orderly shutdown or after help/version output,
    // 78 when a key's value is invalid or the state storage or the authenticator cannot be set up, 71 when the listening
    // socket cannot be bound. Other exceptions pass to the framework (exit code 70).
    int main(const std::vector<std::string>& args) override;

private:
    void loadConfigurationBesideExecutable();
    // Loads the file named by --config; throws the framework's exception naming the option.
    void loadNamedConfiguration();

    // Each creates the component of that configured name, or throws a std::exception (the
    // framework's included) when the name is unsupported or the component cannot be set up.
    CRefPtr<CWriteBehindStorage> createStateStorage(const std::string& system);
    CRefPtr<CAuthenticator> createAuthenticator(const std::string& name);

    bool mHelpRequested = false;
    bool mVersionRequested = false;
    bool mMainEntered = false;
    std::string mConfigFile;  // from --config; empty when not given
    std::string mScene;       // "Zandrel.scene": the storages keep the scene under this name
    std::unique_ptr<CLogger> mLogger;
    // Made by main; its hooks' registrations live in the objects below it (the session's
    // authenticator, ...), which are destroyed first.
    std::unique_ptr<CSignalHandler> mSignals;
    std::unique_ptr<CSession> mSession;
};
