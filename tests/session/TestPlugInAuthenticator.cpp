// The plug-in authenticator with the test plug-in loaded for real (tests/plugin).

#include "session/CPlugInAuthenticator.h"

#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "session/IServerApplication.h"
#include "tests/session/AuthenticatorTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace
{

namespace fs = std::filesystem;

// File name given to the symlink under "plugins/"; the default configured path and every "is it
// loaded" check refer to the library by this name.
const char* const kPlugInName = "libzandrel_test_authplugin.so";
// Symlink name for the second test library, which the MissingExport case expects to fail with "Not
// found: _ReleaseStrings@12".
const char* const kIncompleteName = "libzandrel_test_authplugin_incomplete.so";

// One message caught by RecordingChannel; the priority is kept as an int so it compares directly
// with a cast Poco priority.
struct LogLine
{
    int priority;
    std::string text;
};

// Keeps every message in memory, in arrival order, so tests can check both the exact text and the
// priority of what the authenticator and the plug-in logged.
class RecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        // rfind with position 0 is a starts-with test; a matching line throws instead of being
        // recorded, so failing writes can be simulated for chosen lines only.
        if (!mFailingPrefix.empty() && message.getText().rfind(mFailingPrefix, 0) == 0)
            throw Poco::WriteFileException("log channel", message.getText());
        mLines.push_back({static_cast<int>(message.getPriority()), message.getText()});
    }
    // Tests clear this between cases so that comparisons see only the lines of the current case.
    std::vector<LogLine> mLines;
    // Lines beginning with this fail to be written.
    std::string mFailingPrefix;
};

// Counts how often each key is read, so that the configuration cache can be seen at work.
class CountingConfiguration : public Poco::Util::MapConfiguration
{
public:
    // A key that was never looked up counts as 0.
    int reads(const std::string& key) const
    {
        const auto it = mReads.find(key);
        return it == mReads.end() ? 0 : it->second;
    }

protected:
    // Counts before delegating, so lookups that find nothing are counted too; LayeredConfiguration
    // reaches this layer through getRaw, which lets the tests see whether the authenticator's
    // cache avoided a read.
    bool getRaw(const std::string& key, std::string& value) const override
    {
        ++mReads[key];
        return Poco::Util::MapConfiguration::getRaw(key, value);
    }

private:
    // Mutable because getRaw is const.
    mutable std::map<std::string, int> mReads;
};

// Whether the dynamic loader holds the library now.
bool isLoaded(const fs::path& library)
{
    // RTLD_NOLOAD never loads anything and only returns a handle if the library is already
    // resident; that handle raises the reference count, so it is closed again at once to keep the
    // check from holding the library in memory.
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// The text that start-up puts behind "Cannot load Authenticator module: ".
std::string failureText(const std::exception& e)
{
    // For Poco exceptions what() gives only the exception name, while displayText adds the message
    // (for example "Not found: application.dir"); other exceptions use what().
    const auto* framework = dynamic_cast<const Poco::Exception*>(&e);
    return framework ? framework->displayText() : e.what();
}

// An application directory with the plug-ins below it ("plugins/") and one beside it.
class PlugInAuthenticatorTest : public ::testing::Test
{
protected:
    // Runs once for the suite: creates a unique temporary root containing app/plugins, with
    // symlinks to the built test plug-ins and a third symlink, outside.so, placed beside app so
    // that "../outside.so" can reach it.
    static void SetUpTestSuite()
    {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array, not a
        // literal.
        char pattern[] = "/tmp/zandrel-plugin-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        sRoot = pattern;
        fs::create_directories(sRoot / "app" / "plugins");
        // The symlinks let the real built libraries be loaded under a directory layout the test
        // controls.
        fs::create_symlink(ZANDREL_TEST_PLUGIN_PATH, sRoot / "app" / "plugins" / kPlugInName);
        fs::create_symlink(ZANDREL_TEST_INCOMPLETE_PLUGIN_PATH, sRoot / "app" / "plugins" / kIncompleteName);
        fs::create_symlink(ZANDREL_TEST_PLUGIN_PATH, sRoot / "outside.so");
    }

    // The error_code overload keeps cleanup from throwing if removal fails.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(sRoot, ignored);
    }

    // A new channel is attached for each test because the logger comes from Poco's registry and
    // outlives the fixture; the settings give alice a password and a name, and give bob only a
    // password.
    void SetUp() override
    {
        mChannel = new RecordingChannel;
        mLogger.setChannel(mChannel);
        mLogger.setLevel(Poco::Message::PRIO_TRACE);
        // The trailing separator is part of the value; the loading tests below check that the
        // configured path is joined under this directory.
        mSettings->setString("application.dir", appDir().string() + "/");
        mSettings->setString("Zandrel.authenticator.path", std::string("plugins/") + kPlugInName);
        mSettings->setString("Zandrel.authenticator.Data.Password.alice", "secret");
        mSettings->setString("Zandrel.authenticator.Data.Name.alice", "Alice Liddell");
        mSettings->setString("Zandrel.authenticator.Data.Password.bob", "pw");
        // The counting layer is the only layer added, so every configuration read the
        // authenticator makes goes through it and is counted.
        mConfig->add(mSettings);
    }

    // Detaches this test's channel so the shared named logger keeps no reference to it after the
    // fixture's AutoPtr is gone.
    void TearDown() override { mLogger.setChannel(nullptr); }

    static fs::path appDir() { return sRoot / "app"; }
    static fs::path plugIn() { return appDir() / "plugins" / kPlugInName; }

    // Construction loads and starts the plug-in, so start-up failures throw from here; when the
    // last CRefPtr goes out of scope, the plug-in is stopped and unloaded, as the first test
    // checks.
    CRefPtr<CPlugInAuthenticator> create()
    {
        return CRefPtr<CPlugInAuthenticator>(
            new CPlugInAuthenticator(mApplication, *mConfig, "Zandrel.authenticator"));
    }

    // Only writes the setting; a test sets a value before create() when it must be in place at
    // start-up.
    void set(const std::string& dataKey, const std::string& value)
    {
        mSettings->setString("Zandrel.authenticator.Data." + dataKey, value);
    }

    int reads(const std::string& dataKey) const
    {
        return mSettings->reads("Zandrel.authenticator.Data." + dataKey);
    }

    // Texts only, in logged order, for comparisons that ignore priority.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const LogLine& line : mChannel->mLines)
            result.push_back(line.text);
        return result;
    }

    // Exact whole-line match, not a substring search.
    bool logged(const std::string& text) const
    {
        const std::vector<std::string> all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Set up by SetUpTestSuite and shared by every test in the suite.
    static fs::path sRoot;
    // Declared before mApplication because members are initialized in declaration order, and
    // mApplication is built from this logger.
    Poco::Logger& mLogger = Poco::Logger::get("TestPlugInAuthenticator");
    Poco::AutoPtr<RecordingChannel> mChannel;
    FakeApplication mApplication{mLogger};
    Poco::AutoPtr<CountingConfiguration> mSettings{new CountingConfiguration};
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig{new Poco::Util::LayeredConfiguration};
};

fs::path PlugInAuthenticatorTest::sRoot;

// Each case pairs a configured path with the library file it must resolve to; after start-up the
// library must be loaded, log exactly two lines, and be unloaded once the authenticator is
// destroyed.
TEST_F(PlugInAuthenticatorTest, LoadsRelativeToTheApplicationDirectoryAndUnloadsAfterStopping)
{
    // Directory parts follow the application directory, a leading separator does not count,
    // and ".." steps up as in any relative path.
    const std::pair<std::string, fs::path> cases[] = {
        {std::string("plugins/") + kPlugInName, plugIn()},
        {std::string("/plugins/") + kPlugInName, plugIn()},
        {std::string("plugins/../plugins/") + kPlugInName, plugIn()},
        {"../outside.so", sRoot / "outside.so"},
    };
    for (const auto& [configured, library] : cases)
    {
        // Clearing per case makes the exact two-line comparison below hold on every iteration.
        mChannel->mLines.clear();
        mSettings->setString("Zandrel.authenticator.path", configured);
        {
            // The inner scope ends the authenticator's life at the closing brace, before the
            // unload checks.
            CRefPtr<CPlugInAuthenticator> authenticator = create();
            EXPECT_TRUE(isLoaded(library)) << configured;
            // Bound locally: its exports do not join the process's global symbols.
            EXPECT_EQ(nullptr, dlvsym(RTLD_DEFAULT, "_CreateAuthenticator", "12")) << configured;
            // The logged path is the resolved one:
            // "plugins/../plugins/libzandrel_test_authplugin.so" is logged as
            // "<root>/app/plugins/libzandrel_test_authplugin.so", with no ".." left in it.
            const std::vector<std::string> expected{
                "Zandrel Server:     Loading module \"" + library.string() + "\".",
                "Test plug-in: started"};
            EXPECT_EQ(expected, texts()) << configured;
        }
        // Stopped first: its last line came through the callback while it was still loaded.
        EXPECT_EQ("Test plug-in: stopped, 0 strings unreleased", texts().back());
        // Destroying the authenticator must drop the library from the process.
        EXPECT_FALSE(isLoaded(library)) << configured;
    }
    // Every line from every case, including the plug-in's own lines, arrives at information
    // priority.
    for (const LogLine& line : mChannel->mLines)
        EXPECT_EQ(Poco::Message::PRIO_INFORMATION, line.priority) << line.text;
}

// One start-up failure: settings to apply, the exact text expected from the exception, and whether
// loading had begun before the failure.
struct FailureCase
{
    std::string name;
    std::map<std::string, std::string> settings;  // an empty value removes the key
    std::string text;                             // what start-up logs; '*' ends a prefix
    // True when the failure comes after the path was resolved, so the loading line is logged
    // first.
    bool loadingLogged;
};

// gtest prints a parameter with this function; only the name is printed instead of a dump of the
// struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlugInFailureTest : public PlugInAuthenticatorTest,
                          public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(PlugInFailureTest, ThrowsAndLeavesNothingLoaded)
{
    const FailureCase& c = GetParam();
    // An empty value removes the key, so the "missing setting" cases can reuse the same map.
    for (const auto& [key, value] : c.settings)
    {
        if (value.empty())
            mSettings->remove(key);
        else
            mSettings->setString(key, value);
    }
    try
    {
        // If construction succeeds, the temporary is destroyed before FAIL() reports the error.
        create();
        FAIL() << "constructed";
    }
    catch (const std::exception& e)
    {
        const std::string text = failureText(e);
        // A trailing '*' makes the expectation a prefix: "Cannot load library*" accepts any text
        // that starts with "Cannot load library" and ignores the rest.
        if (!c.text.empty() && c.text.back() == '*')
            EXPECT_EQ(0u, text.rfind(c.text.substr(0, c.text.size() - 1), 0)) << text;
        else
            EXPECT_EQ(c.text, text);
    }
    // NoPath and NoApplicationDirectory fail before anything is loaded, so no loading line
    // appears; the other cases fail after it has been logged.
    EXPECT_EQ(c.loadingLogged, !texts().empty() &&
                                   texts().front().rfind("Zandrel Server:     Loading module", 0) == 0);
    // A plug-in that never started is never stopped.
    EXPECT_FALSE(logged("Test plug-in: started"));
    EXPECT_FALSE(logged("Test plug-in: stopped, 0 strings unreleased"));
    // No library may stay resident after a failed start, whichever library the case tried to load.
    EXPECT_FALSE(isLoaded(plugIn()));
    EXPECT_FALSE(isLoaded(appDir() / "plugins" / kIncompleteName));
    EXPECT_FALSE(isLoaded(sRoot / "outside.so"));
}

// The name generator turns each case's name into the test name suffix; NoHandle sets the key that
// makes the test plug-in refuse to start.
INSTANTIATE_TEST_SUITE_P(
    Failures, PlugInFailureTest,
    ::testing::Values(
        FailureCase{"NoPath", {{"Zandrel.authenticator.path", ""}}, "Not found: Zandrel.authenticator.path", false},
        FailureCase{"NoApplicationDirectory", {{"application.dir", ""}}, "Not found: application.dir", false},
        FailureCase{"NoLibrary", {{"Zandrel.authenticator.path", "plugins/none.so"}}, "Cannot load library*", true},
        FailureCase{"MissingExport",
                    {{"Zandrel.authenticator.path", std::string("plugins/") + kIncompleteName}},
                    "Not found: _ReleaseStrings@12", true},
        FailureCase{"NoHandle", {{"Zandrel.authenticator.Data.Start", "refuse"}},
                    "Authenticator Plugin could not initialize.", true}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

// The refusal reaches the caller as std::runtime_error, and the plug-in's own error-priority line
// is the last one logged, so nothing is logged after it.
TEST_F(PlugInAuthenticatorTest, RefusingToStartIsLoggedByThePlugIn)
{
    set("Start", "refuse");
    EXPECT_THROW(create(), std::runtime_error);
    ASSERT_FALSE(mChannel->mLines.empty());
    EXPECT_EQ("Test plug-in: refusing to start", mChannel->mLines.back().text);
    EXPECT_EQ(Poco::Message::PRIO_ERROR, mChannel->mLines.back().priority);
}

// Three accepted logins for alice, plus one for bob, each return copies of the plug-in's strings;
// at stop the plug-in reports nothing unreleased and never complains about an unknown release, so
// each string was released exactly once.
TEST_F(PlugInAuthenticatorTest, AcceptedLoginsCopyThePlugInsStringsWhichAreReleasedOnce)
{
    {
        CRefPtr<CPlugInAuthenticator> authenticator = create();
        for (int i = 0; i < 3; ++i)
        {
            // The fourth argument is passed to the plug-in, which logs it, as the check on "seat
            // 4" below shows.
            const LoginResult alice = login(*authenticator, "alice", "secret", "seat 4");
            EXPECT_TRUE(alice.accepted);
            EXPECT_EQ("Alice Liddell", alice.userName);
            EXPECT_EQ("http://avatars.zandrel.example.org/alice.x3d", alice.avatarUrl);
        }
        const LoginResult bob = login(*authenticator, "bob", "pw");
        EXPECT_TRUE(bob.accepted);
        // No Name entry is set for bob, so the name given back is the login name itself.
        EXPECT_EQ("bob", bob.userName);
        EXPECT_TRUE(logged("Test plug-in: login of 'alice' with 'seat 4' accepted"));
    }
    EXPECT_FALSE(logged("Test plug-in: asked to release a string it did not give"));
    EXPECT_EQ("Test plug-in: stopped, 0 strings unreleased", texts().back());
}

TEST_F(PlugInAuthenticatorTest, RefusedLoginsLeaveTheOutStringsAndReleaseNothing)
{
    {
        // Covers a password with the wrong case, a user with no password entry, and an empty user.
        CRefPtr<CPlugInAuthenticator> authenticator = create();
        // The plug-in points the strings somewhere on refusal too; they are not read.
        for (const auto& [user, password] :
             {std::pair<const char*, const char*>{"alice", "Secret"}, {"carol", "carol"}, {"", ""}})
        {
            const LoginResult result = login(*authenticator, user, password);
            EXPECT_FALSE(result.accepted) << user;
            // The prior "kept" values survive, showing that a refused login copies nothing into
            // the out strings.
            EXPECT_EQ("kept", result.userName);
            EXPECT_EQ("kept too", result.avatarUrl);
        }
        // carol's login shows an empty third value, because no fourth argument was passed.
        EXPECT_TRUE(logged("Test plug-in: login of 'carol' with '' refused"));
    }
    EXPECT_FALSE(logged("Test plug-in: asked to release a string it did not give"));
    EXPECT_EQ("Test plug-in: stopped, 0 strings unreleased", texts().back());
}

TEST_F(PlugInAuthenticatorTest, AcceptanceWithoutStringsGivesEmptyOnes)
{
    set("NullStrings", "yes");
    CRefPtr<CPlugInAuthenticator> authenticator = create();
    const LoginResult result = login(*authenticator, "alice", "secret");
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ("", result.userName);
    EXPECT_EQ("", result.avatarUrl);
}

TEST_F(PlugInAuthenticatorTest, AnyNonZeroFlagByteAccepts)
{
    // Each value gets a new authenticator, because the setting must be in place before start-up.
    for (const char* value : {"1", "2", "255"})
    {
        set("TrueValue", value);
        CRefPtr<CPlugInAuthenticator> authenticator = create();
        EXPECT_TRUE(login(*authenticator, "alice", "secret").accepted) << value;
    }
}

// One call to getConfigValue: the size passed in, whether the buffer is null, and the expected
// contents of all eight bytes afterwards.
struct CopyCase
{
    int size;
    bool nullBuffer;
    std::string buffer;  // all eight bytes afterwards, so that a write past the size shows
};

// The return value is the full length of the value (5 for "hello") whatever the buffer; at most
// size-1 characters plus a terminator are written. Size 5 gives "hell\0", size 1 gives only "\0",
// and a size of 0 or less, or a null buffer, writes nothing.
TEST_F(PlugInAuthenticatorTest, ConfigValueIsCopiedWithinTheBufferAndItsLengthReturned)
{
    using namespace std::string_literals;
    set("Greeting", "hello");
    CRefPtr<CPlugInAuthenticator> authenticator = create();
    const CopyCase cases[] = {
        {8, false, "hello\0xx"s}, {6, false, "hello\0xx"s}, {5, false, "hell\0xxx"s},
        {1, false, "\0xxxxxxx"s}, {0, false, "xxxxxxxx"}, {-4, false, "xxxxxxxx"},
        {8, true, "xxxxxxxx"},
    };
    for (const CopyCase& c : cases)
    {
        char buffer[8];
        // Prefilling with 'x' makes any byte the call writes, or fails to write, visible.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(5, authenticator->getConfigValue("Greeting", c.nullBuffer ? nullptr : buffer, c.size))
            << c.size;
        EXPECT_EQ(c.buffer, std::string(buffer, sizeof buffer)) << c.size;
    }
    char buffer[4] = "xxx";
    set("Empty", "");
    // An empty value returns 0 and still writes the terminator.
    EXPECT_EQ(0, authenticator->getConfigValue("Empty", buffer, 4));
    EXPECT_EQ('\0', buffer[0]);
    // A missing key returns -1, and so does a null key.
    EXPECT_EQ(-1, authenticator->getConfigValue("Missing", buffer, 4));
    EXPECT_EQ(-1, authenticator->getConfigValue(nullptr, buffer, 4));
}

// The cache holds one entry: a repeated key is answered without a new read, and any other key
// replaces the entry. Here A, A, B, A gives A two reads and B one.
TEST_F(PlugInAuthenticatorTest, ConfigCacheHoldsTheLastValueFound)
{
    set("A", "alpha");
    set("B", "beta");
    CRefPtr<CPlugInAuthenticator> authenticator = create();

    authenticator->getConfigValue("A", nullptr, 0);
    authenticator->getConfigValue("A", nullptr, 0);
    EXPECT_EQ(1, reads("A"));

    authenticator->getConfigValue("B", nullptr, 0);
    authenticator->getConfigValue("A", nullptr, 0);
    EXPECT_EQ(1, reads("B"));
    EXPECT_EQ(2, reads("A"));

    // A key that is missing empties the cache.
    EXPECT_EQ(-1, authenticator->getConfigValue("Missing", nullptr, 0));
    // Because the miss emptied the cache, A is read a third time.
    EXPECT_EQ(5, authenticator->getConfigValue("A", nullptr, 0));
    EXPECT_EQ(3, reads("A"));

    // Keys compare byte for byte.
    EXPECT_EQ(-1, authenticator->getConfigValue("a", nullptr, 0));
}

// The self-referencing value cannot be expanded by the configuration, so the lookup fails with -1;
// the cached A survives, and A is still answered without a second read.
TEST_F(PlugInAuthenticatorTest, UnreadableValueGivesMinusOneAndKeepsTheCache)
{
    set("A", "alpha");
    set("Loop", "${Zandrel.authenticator.Data.Loop}");
    CRefPtr<CPlugInAuthenticator> authenticator = create();
    authenticator->getConfigValue("A", nullptr, 0);
    EXPECT_EQ(-1, authenticator->getConfigValue("Loop", nullptr, 0));
    // Zeroed so the string read back ends even if nothing were written.
    char buffer[8] = {};
    EXPECT_EQ(5, authenticator->getConfigValue("A", buffer, sizeof buffer));
    EXPECT_EQ("alpha", std::string(buffer));
    EXPECT_EQ(1, reads("A"));
}

// Levels 0 to 7 map in order onto Poco's trace to fatal, and values outside that range are clamped
// to the nearer end; the text is passed through untouched, with its spaces, '%' and quotes.
TEST_F(PlugInAuthenticatorTest, LogLevelSelectsThePriorityAndTheTextStaysAsItIs)
{
    CRefPtr<CPlugInAuthenticator> authenticator = create();
    const std::pair<int, Poco::Message::Priority> levels[] = {
        {0, Poco::Message::PRIO_TRACE},    {1, Poco::Message::PRIO_DEBUG},
        {2, Poco::Message::PRIO_INFORMATION}, {3, Poco::Message::PRIO_NOTICE},
        {4, Poco::Message::PRIO_WARNING},  {5, Poco::Message::PRIO_ERROR},
        {6, Poco::Message::PRIO_CRITICAL}, {7, Poco::Message::PRIO_FATAL},
        // Outside the range: the nearer end.
        {-1, Poco::Message::PRIO_TRACE},   {8, Poco::Message::PRIO_FATAL},
        {1000, Poco::Message::PRIO_FATAL},
    };
    for (const auto& [level, priority] : levels)
    {
        // The separator marks a point; the check after logging requires the application's logger
        // to report a line since that point, so the message must go through the application's
        // logger.
        mApplication.getLogger().logSeparator();
        mChannel->mLines.clear();
        authenticator->log(level, "  plug-in says 100% \"so\"  ");
        ASSERT_EQ(1u, mChannel->mLines.size()) << level;
        EXPECT_EQ(static_cast<int>(priority), mChannel->mLines[0].priority) << level;
        EXPECT_EQ("  plug-in says 100% \"so\"  ", mChannel->mLines[0].text);
        EXPECT_TRUE(mApplication.getLogger().loggedSinceSeparator());
    }
    mChannel->mLines.clear();
    // A null text logs nothing and is not an error.
    authenticator->log(2, nullptr);
    EXPECT_TRUE(mChannel->mLines.empty());
}

TEST_F(PlugInAuthenticatorTest, ALogLineThatCannotBeWrittenDoesNotReachThePlugIn)
{
    // The test plug-in logs while it starts, decides and stops; an exception thrown through
    // its frames would abort its start or its login.
    mChannel->mFailingPrefix = "Test plug-in";
    // Every line from the plug-in now throws inside the channel; start-up and the login still
    // succeed, so the authenticator keeps the exception from reaching the plug-in.
    CRefPtr<CPlugInAuthenticator> authenticator = create();
    EXPECT_TRUE(login(*authenticator, "alice", "secret").accepted);
}

}  // namespace
