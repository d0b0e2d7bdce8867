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
// Created on the main thread at start-up; destroyed on the main thread after the network thread
// and the authentication threads have ended. authenticate runs on the network thread (the debug
// authenticator) or on an authentication thread (CAuthenticationThread), one call at a time
// unless more than one authentication thread is configured: an implementation is then called
// from several threads at once and must be thread-safe. reload runs on the thread that handles
// the operator's reload request, possibly while authenticate runs.
//
// Logging: getLogger() on an authentication thread is a logger of that thread's own, whose lines
// the network thread writes into the log block that answers the login; implementations log as
// they would anywhere else.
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
    // The application's logger, or on a thread that called captureLinesOfThisThread the logger
    // given there.
    CLogger& getLogger() const;
    // From now on getLogger() on the calling thread gives this logger (null: the application's
    // again). For the authentication threads, which keep the lines of a check for the network
    // thread. The logger outlives its use on this thread.
    static void captureLinesOfThisThread(CLogger* logger);
    // Ends with ".": implementations append their key names to it.
    const std::string& getConfigPrefix() const { return mConfigPrefix; }

private:
    IServerApplication* mApplication;
    Poco::Util::LayeredConfiguration& mConfig;
    std::string mConfigPrefix;
};
