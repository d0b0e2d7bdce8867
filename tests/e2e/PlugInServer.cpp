/*
 * Builds a server whose configuration loads the test authenticator plug-in from the relative path
 * "plugins/". Its temporary directory gets that subdirectory with a symlink to the built plug-in.
 * The relative path resolves because start() runs the binary from that directory.
 */
#include "tests/e2e/PlugInServer.h"

#include <filesystem>
#include <string>

const char* const kPlugInFile = "libzandrel_test_authplugin.so";

CServerProcess::Config plugInConfig()
{
    CServerProcess::Config config = CServerProcess::loopbackConfig();
    config["Zandrel.authenticator.name"] = "PlugInAuthenticator";
    config["Zandrel.authenticator.path"] = std::string("plugins/") + kPlugInFile;
    config["Zandrel.authenticator.Data.Password.alice"] = "secret";
    config["Zandrel.authenticator.Data.Name.alice"] = "Alice Liddell";
    return config;
}

std::unique_ptr<CServerProcess> plugInServer(const CServerProcess::Config& config)
{
    auto server = std::make_unique<CServerProcess>(config);
    std::filesystem::create_directory(server->directory() + "/plugins");
    // The link is made only after construction, so the returned server must be started after this
    // returns, not before.
    std::filesystem::create_symlink(ZANDREL_TEST_PLUGIN_PATH, server->directory() + "/plugins/" + kPlugInFile);
    return server;
}
