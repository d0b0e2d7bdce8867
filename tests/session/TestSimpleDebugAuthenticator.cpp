/*
 * Exercises the debug authenticator by calling authenticate directly, with a fixture that builds
 * it over a fake application and an empty layered configuration. The application supplies only a
 * logger and a null session. Most tests go through the login helper; one presets the out values to
 * show that a refusal leaves them untouched. Together the tests cover the built-in users, the rule
 * that accepts a name equal to its password, the ignored third login string, and the accessors the
 * base class gives implementations.
 */
#include "session/CSimpleDebugAuthenticator.h"

#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "session/IServerApplication.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <set>

namespace
{
// The logger is the one object the tests compare by address; the session is always null.
class FakeApplication final : public IServerApplication
{
public:
    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return nullptr; }

private:
    CLogger mLogger{Poco::Logger::get("TestSimpleDebugAuthenticator")};
};

struct LoginResult
{
    bool accepted = false;
    std::string userName;
    std::string avatarUrl;
};

class SimpleDebugAuthenticatorTest : public ::testing::Test
{
protected:
    // Starts refused with empty strings, so an accepted result with matching strings shows
    // authenticate wrote all three out values.
    LoginResult login(const std::string& user, const std::string& password,
                      const std::string& loginData = "")
    {
        LoginResult result;
        mAuthenticator->authenticate(user, password, loginData, result.accepted, result.userName,
                                     result.avatarUrl);
        return result;
    }

    FakeApplication mApplication;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig{new Poco::Util::LayeredConfiguration};
    // The prefix is passed without a trailing dot; getConfigPrefix reports it with one.
    CRefPtr<CAuthenticator> mAuthenticator{
        new CSimpleDebugAuthenticator(mApplication, *mConfig, "Zandrel.authenticator")};
};
}  // namespace

TEST_F(SimpleDebugAuthenticatorTest, BuiltInUsersGetTheirOwnDistinctAbsoluteAvatarUrls)
{
    std::set<std::string> urls;
    // Each accepted URL goes into a set, so the final size of 3 proves the three URLs differ.
    for (const auto& [user, password] : {std::pair<const char*, const char*>{"dulcan", "8047"},
                                         {"wexa", "8063"},
                                         {"tavik", "8027"}})
    {
        const LoginResult result = login(user, password);
        EXPECT_TRUE(result.accepted) << user;
        EXPECT_EQ(result.userName, user);
        EXPECT_EQ(result.avatarUrl.rfind("http://", 0), 0u) << result.avatarUrl;
        urls.insert(result.avatarUrl);
    }
    EXPECT_EQ(urls.size(), 3u);
}

TEST_F(SimpleDebugAuthenticatorTest, RefusedLoginsLeaveTheOutStringsAlone)
{
    const struct
    {
        const char* user;
        const char* password;
    } refused[] = {
        {"Dulcan", "8047"},  // names compare case-sensitively
        {"dulcan", "8063"},  // another built-in user's password
        {"dulcan", ""},
        {"", ""},            // the same-string rule needs a name
        {"someone", "Someone"},
    };
    for (const auto& c : refused)
    {
        // The out values start non-default, so a refusal that wrote anything, even an empty
        // string, would show.
        bool accepted = true;
        std::string userName = "kept";
        std::string avatarUrl = "kept too";
        mAuthenticator->authenticate(c.user, c.password, "", accepted, userName, avatarUrl);
        EXPECT_FALSE(accepted) << c.user << "/" << c.password;
        EXPECT_EQ(userName, "kept");
        EXPECT_EQ(avatarUrl, "kept too");
    }
}

TEST_F(SimpleDebugAuthenticatorTest, SameStringForUserAndPasswordIsAccepted)
{
    for (const char* user : {"anybody", "dulcan", "x", "Mixed Case 9"})
    {
        const LoginResult result = login(user, user);
        EXPECT_TRUE(result.accepted) << user;
        EXPECT_EQ(result.userName, user);
        // Also for a built-in name: the rule's avatar, not the fixed one.
        EXPECT_EQ(result.avatarUrl, std::string(user) + "-avatar");
    }
}

TEST_F(SimpleDebugAuthenticatorTest, ThirdLoginStringNeverChangesTheAnswer)
{
    for (const char* data : {"", "dulcan", "8047", "anything at all"})
    {
        // The login data ranges over an empty string, a built-in name and a built-in password, yet
        // no outcome changes.
        EXPECT_TRUE(login("wexa", "8063", data).accepted);
        EXPECT_TRUE(login("pat", "pat", data).accepted);
        EXPECT_FALSE(login("pat", "tap", data).accepted);
    }
}

TEST_F(SimpleDebugAuthenticatorTest, GivesImplementationsTheApplicationConfigurationAndPrefix)
{
    EXPECT_EQ(mAuthenticator->getConfigPrefix(), "Zandrel.authenticator.");
    // Address equality shows the configuration and logger are the very objects passed in.
    EXPECT_EQ(&mAuthenticator->getConfig(), mConfig.get());
    EXPECT_EQ(&mAuthenticator->getLogger(), &mApplication.getLogger());
}
