#pragma once

#include "tests/e2e/CServerProcess.h"

#include <memory>

// The real server with the test authenticator plug-in (tests/plugin) below its directory.

extern const char* const kPlugInFile;

// A loopback configuration that loads the plug-in from "plugins/", with the user "alice"
// (password "secret", shown as "Alice Liddell").
CServerProcess::Config plugInConfig();

// A server (not started) whose directory has the plug-in in "plugins/".
std::unique_ptr<CServerProcess> plugInServer(const CServerProcess::Config& config);
