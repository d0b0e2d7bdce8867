#pragma once

// What the authenticator tests share: an application that gives only a logger, and one login's
// outcome.

#include "core/CLogger.h"
#include "session/CAuthenticator.h"
#include "session/IServerApplication.h"

#include <Poco/Logger.h>

#include <string>

class FakeApplication final : public IServerApplication
{
public:
    explicit FakeApplication(Poco::Logger& logger) : mLogger(logger) {}
    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return nullptr; }

private:
    CLogger mLogger;
};

// The out values start as the session never leaves them, so that a refusal that touches them
// shows.
struct LoginResult
{
    bool accepted = false;
    std::string userName = "kept";
    std::string avatarUrl = "kept too";
};

inline LoginResult login(CAuthenticator& authenticator, const std::string& user, const std::string& password,
                         const std::string& loginData = "")
{
    LoginResult result;
    authenticator.authenticate(user, password, loginData, result.accepted, result.userName, result.avatarUrl);
    return result;
}
