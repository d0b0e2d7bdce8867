/*
 * Sets up the application a fuzz target runs one session in: an empty layered configuration, a
 * logger whose output is discarded, and a session wired back to this application with the debug
 * authenticator.
 */
#include "tests/fuzz/CFuzzApplication.h"

#include "session/CSimpleDebugAuthenticator.h"

#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/Util/MapConfiguration.h>

namespace
{
Poco::Logger& droppingLogger()
{
    // The lambda runs once per process, so every later instance shares this one Poco logger.
    static Poco::Logger& logger = [] () -> Poco::Logger& {
        Poco::Logger& made = Poco::Logger::get("zandrel.fuzz");
        made.setChannel(new Poco::NullChannel);
        // Every line the server writes is built and handed on, as in a running server.
        made.setLevel(Poco::Message::PRIO_TRACE);
        return made;
    }();
    return logger;
}
}  // namespace

CFuzzApplication::CFuzzApplication()
    : mConfig(new Poco::Util::LayeredConfiguration), mLogger(droppingLogger())
{
    // An empty map layer, so any key the authenticator reads under "Zandrel.authenticator" is
    // unset.
    mConfig->add(new Poco::Util::MapConfiguration);
    mSession.setApplication(this);
    mSession.setAuthenticator(new CSimpleDebugAuthenticator(*this, *mConfig, "Zandrel.authenticator"));
}

CFuzzApplication::~CFuzzApplication() = default;
