#pragma once

#include "core/CRefCountible.h"

#include <string>

namespace Poco { namespace Util { class LayeredConfiguration; } }

class CLogger;
class IServerApplication;

// The login check. Every LoginU goes through exactly one authenticator, which the session holds
// through a CRefPtr. It gives its implementations the application's configuration and logger,
// and the configuration prefix under which their own keys live.
//
// Created on the main thread at start-up; authenticate runs on the network thread, one call at a
// time; reload on the thread that handles the operator's reload request, possibly while
// authenticate runs; destroyed on the main thread after the network thread has ended.
class CAuthenticator : public CRefCountible
{
public:
    // The application and its configuration are not owned and must outlive the authenticator.
    // The prefix is kept with "." appended ("Zandrel.authenticator" -> "Zandrel.authenticator.").
    CAuthenticator(IServerApplication& application, Poco::Util::LayeredConfiguration& config,
                   const std::string& configPrefix);
    ~CAuthenticator() override;

    // Decides one login. The caller sets accepted to false and both out strings to empty before
    // the call and reads userName and avatarUrl only when accepted is true. loginData is the
    // packet's third string, passed on unchanged; its meaning is the implementation's.
    // A refused login is not an error: it only leaves accepted false.
    virtual void authenticate(const std::string& user, const std::string& password,
                              const std::string& loginData, bool& accepted, std::string& userName,
                              std::string& avatarUrl) = 0;

    // Reads the authenticator's own data again on the operator's request (SIGHUP), logging
    // through the given logger, which belongs to the calling thread. Never throws: what cannot
    // be read again is logged and the data read before stays. This default has nothing to read.
    virtual void reload(CLogger& /*log*/) {}

    Poco::Util::LayeredConfiguration& getConfig() const { return mConfig; }
    CLogger& getLogger() const;
    // Ends with ".": implementations append their key names to it.
    const std::string& getConfigPrefix() const { return mConfigPrefix; }

private:
    IServerApplication* mApplication;
    Poco::Util::LayeredConfiguration& mConfig;
    std::string mConfigPrefix;
};
