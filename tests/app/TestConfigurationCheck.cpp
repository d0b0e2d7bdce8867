// The readers of configuration values: what each accepts, and that a refusal names the key.

#include "app/CConfigurationCheck.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

// One table row: the stored string or a missing key, the reader under test with its default, and
// the expected result as text.
struct ReadCase
{
    const char* value;  // nullptr: the key is missing
    std::function<std::string(const CConfigurationCheck&)> read;
    const char* expected;  // nullptr: refused
};

TEST(ConfigurationCheck, ReadersAcceptTheirFormsAndRefuseTheRestNamingTheKey)
{
    const auto port = [](const CConfigurationCheck& c) { return std::to_string(c.port("k", 12345)); };
    const auto number = [](const CConfigurationCheck& c) { return std::to_string(c.number("k", 7, 1, 100)); };
    const auto flag = [](const CConfigurationCheck& c) { return std::string(c.flag("k", true) ? "true" : "false"); };
    // The empty default is itself one of the options, and matching is case-sensitive, so "two" is
    // refused.
    const auto choice = [](const CConfigurationCheck& c) { return c.choice("k", "", {"", "One", "Two"}); };
    const auto name = [](const CConfigurationCheck& c) { return c.name("k", "Default"); };
    const auto required = [](const CConfigurationCheck& c) { return c.text("k", "", true); };
    // Port takes hex (0xFFFF gives 65535) and refuses negatives and values above 65535; number
    // keeps its bounds of 1 to 100, so 0 and 101 are refused.
    const ReadCase cases[] = {
        {nullptr, port, "12345"},   {"0", port, "0"},        {"65535", port, "65535"},
        {"0xFFFF", port, "65535"},  {"65536", port, nullptr},
        {"-1", port, nullptr},      {"0xFFFFFFFFFFFFFFFF", port, nullptr},
        {"1.5", port, nullptr},     {"", port, nullptr},
        {nullptr, number, "7"},     {"100", number, "100"},  {"0", number, nullptr},
        {"101", number, nullptr},
        {nullptr, flag, "true"},    {"Off", flag, "false"},  {"YES", flag, "true"},
        {"maybe", flag, nullptr},
        {nullptr, choice, ""},      {"Two", choice, "Two"},  {"two", choice, nullptr},
        {nullptr, name, "Default"}, {"Lobby-2_b", name, "Lobby-2_b"},
        {"..", name, nullptr},      {"a b", name, nullptr},
        {"/var/lib", required, "/var/lib"},
        {"", required, nullptr},    {"a\tb", required, nullptr},
    };
    for (const ReadCase& c : cases)
    {
        // A fresh configuration for each case, so a key set for one case never shows up in the
        // next.
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        if (c.value)
            config->setString("k", c.value);
        const CConfigurationCheck check(*config);
        // Used both in failure messages and in the error text that a refused case must produce.
        const std::string shown = c.value ? c.value : "(missing)";
        if (c.expected)
        {
            EXPECT_EQ(c.expected, c.read(check)) << shown;
            continue;
        }
        try
        {
            // A refused value must throw CConfigurationError; any other exception leaves the loop
            // and fails the test.
            c.read(check);
            ADD_FAILURE() << shown << " was accepted";
        }
        catch (const CConfigurationError& e)
        {
            EXPECT_EQ("k", e.key());
            // find returning 0 means the message begins with this prefix naming the key and the
            // value; the reason after it is not checked.
            EXPECT_EQ(0u, std::string(e.what()).find("Zandrel Server: Configuration key k = \"" + shown + "\" is not valid: "))
                << e.what();
        }
    }
}

}  // namespace
