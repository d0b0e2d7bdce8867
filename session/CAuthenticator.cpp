/*
 * Keeps the application, configuration and dotted key prefix for implementations, and picks a
 * logger per thread: the one the calling thread captured, else the application's.
 */
#include "session/CAuthenticator.h"

#include "session/IServerApplication.h"

CAuthenticator::CAuthenticator(IServerApplication& application,
                               Poco::Util::LayeredConfiguration& config,
                               const std::string& configPrefix)
    : mApplication(&application), mConfig(config), mConfigPrefix(configPrefix + ".")
{
}

CAuthenticator::~CAuthenticator() = default;

namespace
{
// One pointer per thread, so a worker's capture never redirects the lines of another thread.
thread_local CLogger* tCapture = nullptr;
}

void CAuthenticator::captureLinesOfThisThread(CLogger* logger) { tCapture = logger; }

CLogger& CAuthenticator::getLogger() const
{
    return tCapture ? *tCapture : mApplication->getLogger();
}
