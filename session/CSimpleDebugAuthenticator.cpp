/*
 * Accepts a login in two ways: the user and password match one entry of a fixed built-in table, or
 * the user name is non-empty and the password equals it. authenticate reports the verdict through
 * its out-parameters, filling in the user name and avatar URL only on acceptance.
 */
#include "session/CSimpleDebugAuthenticator.h"

namespace
{
struct CBuiltInUser
{
    const char* mName;
    const char* mPassword;
    const char* mAvatarUrl;
};

constexpr CBuiltInUser kBuiltInUsers[] = {
    {"dulcan", "8047", "http://avatars.zandrel.example.org/dulcan.x3d"},
    {"wexa", "8063", "http://avatars.zandrel.example.org/wexa.x3d"},
    {"tavik", "8027", "http://avatars.zandrel.example.org/tavik.x3d"},
};
}  // namespace

CSimpleDebugAuthenticator::CSimpleDebugAuthenticator(IServerApplication& application,
                                                     Poco::Util::LayeredConfiguration& config,
                                                     const std::string& configPrefix)
    : CAuthenticator(application, config, configPrefix)
{
}

CSimpleDebugAuthenticator::~CSimpleDebugAuthenticator() = default;

void CSimpleDebugAuthenticator::authenticate(const std::string& user, const std::string& password,
                                             const std::string& /*loginData*/, bool& accepted,
                                             std::string& userName, std::string& avatarUrl)
{
    // Cleared first, so a refusal never keeps a value left over from the caller; userName and
    // avatarUrl stay untouched then.
    accepted = false;
    // The loop does not stop at a match, but the table's names differ, so at most one entry can
    // match.
    for (const CBuiltInUser& builtIn : kBuiltInUsers)
    {
        if (user == builtIn.mName && password == builtIn.mPassword)
        {
            accepted = true;
            userName = user;
            avatarUrl = builtIn.mAvatarUrl;
        }
    }
    // No built-in password equals its user name, so at most one of the two rules applies.
    if (!user.empty() && password == user)
    {
        accepted = true;
        userName = user;
        // For example, user "ann" with password "ann" gets the avatar URL "ann-avatar".
        avatarUrl = user + "-avatar";
    }
}
