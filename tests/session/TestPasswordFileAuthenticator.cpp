// The password-file authenticator against a real file and real crypt(3) hashes.

#include "session/CPasswordFileAuthenticator.h"

#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "session/CPasswordHash.h"
#include "session/IServerApplication.h"
#include "tests/session/AuthenticatorTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// Keeps each message as its numeric priority, a space and its text; the mutex lets messages arrive
// from any thread.
class RecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::to_string(message.getPriority()) + " " + message.getText());
    }
    std::mutex mMutex;
    std::vector<std::string> mLines;
};


class PasswordFileAuthenticatorTest : public ::testing::Test
{
protected:
    PasswordFileAuthenticatorTest()
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so each test
        // gets its own file.
        char pattern[] = "/tmp/zandrel-passwords-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        mDir = pattern;
        mPocoLogger.setChannel(mChannel);
        // Everything down to trace level reaches the recording channel, so reload messages can be
        // compared exactly.
        mPocoLogger.setLevel(Poco::Message::PRIO_TRACE);
        mConfig->add(mSettings);
        // The authenticator finds the file under its key prefix; the file itself exists only once
        // write() is called.
        mSettings->setString("Zandrel.authenticator.passwordFile", path());
    }
    ~PasswordFileAuthenticatorTest() override
    {
        // Poco::Logger::get returns a shared named logger that outlives the fixture, so the
        // channel is detached before mChannel is released.
        mPocoLogger.setChannel(nullptr);
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    std::string path() const { return (mDir / "passwords").string(); }

    void write(const std::string& text)
    {
        // Truncates and rewrites the whole file; the temporary stream closes at the end of the
        // statement, so the file is complete before the next make() or reload().
        std::ofstream(path(), std::ios::trunc) << text;
    }

    CRefPtr<CPasswordFileAuthenticator> make()
    {
        // The constructor reads the file at once; a bad file or a missing key throws from here,
        // which failure() turns into its message.
        return CRefPtr<CPasswordFileAuthenticator>(
            new CPasswordFileAuthenticator(mApplication, *mConfig, "Zandrel.authenticator"));
    }

    // The start-up failure's message.
    std::string failure()
    {
        try
        {
            make();
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
        // Returned when construction succeeds, a text no expected message equals.
        return "constructed";
    }

    fs::path mDir;
    Poco::Logger& mPocoLogger = Poco::Logger::get("zandrel.passwordfile.test");
    Poco::AutoPtr<RecordingChannel> mChannel{new RecordingChannel};
    Poco::AutoPtr<Poco::Util::MapConfiguration> mSettings{new Poco::Util::MapConfiguration};
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig{new Poco::Util::LayeredConfiguration};
    FakeApplication mApplication{mPocoLogger};
};

struct HashCase
{
    const char* mName;
    const char* mPrefix;
    // Cost passed to CPasswordHash::make; only counts of 1000 and more are expected to show as
    // rounds= in the hash.
    unsigned long mCount;
};

class PasswordFileHashTest : public PasswordFileAuthenticatorTest,
                             public ::testing::WithParamInterface<HashCase>
{
};

// Every hash form libcrypt verifies: the right password in, anything else out.
TEST_P(PasswordFileHashTest, AcceptsOnlyTheRightPassword)
{
    const std::string hash = CPasswordHash::make("s3cret pass", GetParam().mPrefix, GetParam().mCount);
    // rfind at position 0 is a prefix test: the hash must use the requested method.
    ASSERT_EQ(0u, hash.rfind(GetParam().mPrefix, 0)) << hash;
    ASSERT_EQ(GetParam().mCount >= 1000, hash.find("rounds=") != std::string::npos) << hash;
    write("# test users\nalice:" + hash + "\nbob:" + CPasswordHash::make("other", GetParam().mPrefix, GetParam().mCount) +
          "\n");
    const auto authenticator = make();

    const LoginResult right = login(*authenticator, "alice", "s3cret pass");
    EXPECT_TRUE(right.accepted);
    EXPECT_EQ("alice", right.userName);
    EXPECT_EQ("", right.avatarUrl);

    // Near misses: one character short, a trailing blank, empty, other case, bob's password, an
    // unknown user, and names with ':' that must not match alice's line.
    const struct
    {
        const char* mUser;
        const char* mPassword;
    } refused[] = {
        {"alice", "s3cret pas"},   {"alice", "s3cret pass "}, {"alice", ""},      {"Alice", "s3cret pass"},
        {"bob", "s3cret pass"},    {"mallory", "s3cret pass"}, {"", ""},          {"alice:x", "s3cret pass"},
        {"alice:", "s3cret pass"}, {":alice", "s3cret pass"},
    };
    for (const auto& r : refused)
    {
        const LoginResult result = login(*authenticator, r.mUser, r.mPassword);
        EXPECT_FALSE(result.accepted) << r.mUser << " / " << r.mPassword;
        // A refusal must leave the result's name and avatar fields untouched.
        EXPECT_EQ("kept", result.userName);
        EXPECT_EQ("kept too", result.avatarUrl);
    }
}

// Bcrypt with cost 4 and ShaCrypt with 20000 check explicit costs beside the defaults; 20000 is
// the only case expected to carry rounds= in the hash.
INSTANTIATE_TEST_SUITE_P(Hashes, PasswordFileHashTest,
                         ::testing::Values(HashCase{"Yescrypt", "$y$", 0}, HashCase{"Bcrypt", "$2b$", 4},
                                           HashCase{"ShaCrypt", "$6$", 0},
                                           HashCase{"ShaCryptRounds", "$6$", 20000}),
                         [](const ::testing::TestParamInfo<HashCase>& param) { return param.param.mName; });

TEST_F(PasswordFileAuthenticatorTest, StartUpNamesTheKeyAndThePath)
{
    const std::string key = "Zandrel.authenticator.passwordFile";
    // Each failure names the key, the path and the reason.
    EXPECT_EQ(key + ": cannot use the password file '" + path() + "': No such file or directory", failure());
    write("# nobody yet\n\n");
    EXPECT_EQ(key + ": cannot use the password file '" + path() + "': no user:hash line", failure());
    write("alice:" + CPasswordHash::make("pw", "$6$", 1000) + "\nbob:\n");
    EXPECT_EQ(key + ": cannot use the password file '" + path() + "': line 2: empty hash", failure());
    fs::permissions(path(), fs::perms::none);
    // Root is not stopped by file permissions, so the refusal is checked only for other users.
    if (geteuid() != 0)
    {
        EXPECT_EQ(key + ": cannot use the password file '" + path() + "': Permission denied", failure());
    }
    // Without the key there is no path to name, so the message names the key alone.
    mSettings->remove(key);
    EXPECT_EQ(key + " is not set: it must name the password file.", failure());
}

TEST_F(PasswordFileAuthenticatorTest, ReloadSwapsTheUsersAndKeepsTheLastGoodSet)
{
    const std::string alice = "alice:" + CPasswordHash::make("a-pw", "$6$", 1000) + "\n";
    const std::string bob = "bob:" + CPasswordHash::make("b-pw", "$6$", 1000) + "\n";
    write(alice);
    const auto authenticator = make();
    CLogger log(mPocoLogger);
    EXPECT_FALSE(login(*authenticator, "bob", "b-pw").accepted);

    write(bob);
    // reload replaces the whole set: bob is now in and alice, gone from the file, is out.
    authenticator->reload(log);
    EXPECT_TRUE(login(*authenticator, "bob", "b-pw").accepted);
    EXPECT_FALSE(login(*authenticator, "alice", "a-pw").accepted);

    // A line without ':', a file with no entries and a duplicated user each fail to load, and
    // bob's set stays.
    for (const std::string& broken : {std::string("bob\n"), std::string("# all gone\n"), bob + bob})
    {
        write(broken);
        authenticator->reload(log);
        EXPECT_TRUE(login(*authenticator, "bob", "b-pw").accepted) << broken;
    }
    fs::remove(path());
    authenticator->reload(log);
    EXPECT_TRUE(login(*authenticator, "bob", "b-pw").accepted);

    // The read at construction logs nothing here; the one good reload logs at priority 6 (Poco's
    // information) and each failed one at 4 (warning), with its reason after the fixed prefix.
    const std::string kept = "Zandrel Server: Cannot read the password file '" + path() + "' again, the users read before stay: ";
    EXPECT_EQ((std::vector<std::string>{
                  "6 Zandrel Server: Password file '" + path() + "' read again: 1 users.",
                  "4 " + kept + "line 1: no ':' between user and hash",
                  "4 " + kept + "no user:hash line",
                  "4 " + kept + "line 2: user 'bob' appears twice",
                  "4 " + kept + "No such file or directory",
              }),
              mChannel->mLines);
}

// Checks on other threads while the file is read again: each sees one whole set of users.
TEST_F(PasswordFileAuthenticatorTest, ChecksRunWhileTheFileIsReadAgain)
{
    const std::string alice = "alice:" + CPasswordHash::make("a-pw", "$6$", 1000) + "\n";
    const std::string bob = "bob:" + CPasswordHash::make("b-pw", "$6$", 1000) + "\n";
    write(alice + bob);
    const auto authenticator = make();
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    // alice is in every version of the file, so any refusal of her means a check saw a partial or
    // empty set while the main thread reloaded.
    for (int i = 0; i < 3; ++i)
        checkers.emplace_back([&] {
            while (!stop)
            {
                if (!login(*authenticator, "alice", "a-pw").accepted)
                    ADD_FAILURE() << "alice refused";
                // bob's result is not checked: he is in or out depending on which file the last
                // reload installed.
                login(*authenticator, "bob", "b-pw");  // in or out, as the reload goes
            }
        });
    CLogger log(mPocoLogger);
    for (int i = 0; i < 40; ++i)
    {
        // Odd rounds write alice and bob, even rounds alice alone, 40 reloads in all.
        write(i % 2 ? alice + bob : alice);
        authenticator->reload(log);
    }
    stop = true;
    for (std::thread& t : checkers)
        t.join();
    write(alice);
    authenticator->reload(log);
    // With the checkers stopped, a last reload of alice alone must drop bob, so reloads still take
    // effect.
    EXPECT_FALSE(login(*authenticator, "bob", "b-pw").accepted);
}

}  // namespace
