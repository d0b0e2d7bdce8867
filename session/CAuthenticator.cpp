#include "session/CAuthenticator.h"

#include "session/IServerApplication.h"

CAuthenticator::CAuthenticator(IServerApplication& application,
                               Poco::Util::LayeredConfiguration& config,
                               const std::string& configPrefix)
    : mApplication(&application), mConfig(config), mConfigPrefix(configPrefix + ".")
{
}

CAuthenticator::~CAuthenticator() = default;

CLogger& CAuthenticator::getLogger() const
{
    return mApplication->getLogger();
}
