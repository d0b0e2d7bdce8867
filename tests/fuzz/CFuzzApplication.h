#pragma once

#include "core/CLogger.h"
#include "session/CSession.h"
#include "session/IServerApplication.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>

// The application around one session for a fuzz target: the built-in debug authenticator and
// a logger whose lines are formatted as the server's are and then dropped. One per fuzz input,
// so that no input sees what an earlier one left behind. Single thread.
class CFuzzApplication final : public IServerApplication
{
public:
    CFuzzApplication();
    ~CFuzzApplication();
    CFuzzApplication(const CFuzzApplication&) = delete;
    CFuzzApplication& operator=(const CFuzzApplication&) = delete;

    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return &mSession; }
    CSession& session() { return mSession; }

private:
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig;
    CLogger mLogger;
    CSession mSession;
};
