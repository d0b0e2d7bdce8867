#pragma once

#include "session/CAuthenticator.h"

// The built-in authenticator for testing and demonstrations: three fixed users with their
// passwords and fixed avatars, and any non-empty user whose password equals the user name (its
// avatar URL is then the name followed by "-avatar"). Names compare case-sensitively; the third
// login string is ignored. Keeps no state; logs nothing; needs no configuration. Threads as for
// every CAuthenticator; nothing throws except std::bad_alloc.
class CSimpleDebugAuthenticator : public CAuthenticator
{
public:
    CSimpleDebugAuthenticator(IServerApplication& application,
                              Poco::Util::LayeredConfiguration& config,
                              const std::string& configPrefix);
    ~CSimpleDebugAuthenticator() override;

    void authenticate(const std::string& user, const std::string& password,
                      const std::string& loginData, bool& accepted, std::string& userName,
                      std::string& avatarUrl) override;
};
