// Names that the database storage generates for scene databases and stream tables.

#include "storage/DataBaseNames.h"

#include <gtest/gtest.h>

namespace
{

struct NameCase
{
    const char* name;
    std::string input;
    std::size_t n;
    std::string expected;
};

class StreamTableNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(StreamTableNameTest, FollowsTheNamingRule)
{
    EXPECT_EQ(GetParam().expected, streamTableName(GetParam().input, GetParam().n));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTableNameTest,
    ::testing::Values(
        NameCase{"Punctuation", "Door-1.Left", 3, "tw_door1left_3"},
        NameCase{"Plain", "box", 0, "tw_box_0"},
        NameCase{"OnlyListedCharacters", "-_. ()", 7, "tw__7"},
        NameCase{"Empty", "", 0, "tw__0"},
        NameCase{"Quotes", "a'b\"c`d\\e", 1, "tw_abcde_1"},
        NameCase{"Tilde", "a~b", 2, "tw_a~b_2"},
        NameCase{"Umlauts", "T\xC3\xBCr", 0, "tw_tr_0"},
        NameCase{"Euro", "5\xE2\x82\xAC", 0, "tw_5_0"},
        // Cleaning leaves the second byte of an é; alone it is no character and is dropped too.
        NameCase{"AcuteAccent", "Caf\xC3\xA9", 4, "tw_caf_4"},
        NameCase{"OtherLetters", "\xCE\xA9mega", 0, "tw_\xCE\xA9mega_0"},
        NameCase{"ThreeByteLetter", "\xE6\x97\xA5", 0, "tw_\xE6\x97\xA5_0"},
        NameCase{"BeyondTheBasicPlane", "a\xF0\x90\x8D\x88" "b", 0, "tw_ab_0"},
        NameCase{"ControlBytes", "a\tb\nc\x7F", 0, "tw_abc_0"},
        NameCase{"Injection", "x`; DROP DATABASE tw_config; --", 0, "tw_xdropdatabasetwconfig_0"},
        // Within the server's 64 characters: 3 for "tw_", 3 for "_12", 58 of the name.
        NameCase{"CutToTheIdentifierLimit", std::string(100, 'x'), 12, "tw_" + std::string(58, 'x') + "_12"},
        NameCase{"FitsExactly", std::string(59, 'y'), 3, "tw_" + std::string(59, 'y') + "_3"},
        // Characters, not bytes, count against the limit.
        NameCase{"MultiByteCharactersCount", [] {
                     std::string s;
                     for (int i = 0; i < 59; ++i)
                         s += "\xCE\xA9";
                     return s;
                 }(),
                 3, [] {
                     std::string s = "tw_";
                     for (int i = 0; i < 59; ++i)
                         s += "\xCE\xA9";
                     return s + "_3";
                 }()}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return std::string(param.param.name); });

TEST(SqlNameTest, CleaningRemovesEveryListedByteAndLowersAsciiLetters)
{
    std::string listed;
    for (int b = 0x20; b <= 0x2F; ++b)
        listed += static_cast<char>(b);
    for (int b = 0x3A; b <= 0x40; ++b)
        listed += static_cast<char>(b);
    for (int b = 0x5B; b <= 0x60; ++b)
        listed += static_cast<char>(b);
    for (int b = 0x7B; b <= 0x7D; ++b)
        listed += static_cast<char>(b);
    for (int b : {0x82, 0x84, 0x96, 0x9C, 0x9F, 0xA4, 0xA7, 0xAC, 0xB0, 0xB4, 0xB6, 0xBC, 0xC2, 0xC3, 0xE2})
        listed += static_cast<char>(b);
    EXPECT_EQ("", cleanSqlName(listed));

    EXPECT_EQ("az09~\x7E\x01\xA9\xFF", cleanSqlName("AZ09~\x7E\x01\xA9\xFF"));
    // The rule itself keeps the lone second byte of an é; only generated names drop it.
    EXPECT_EQ("caf\xA9", cleanSqlName("Caf\xC3\xA9"));
}

TEST(SqlNameTest, SceneDatabaseNamesKeepTenBytesOfTheCleanedName)
{
    EXPECT_EQ("tw_default_0", sceneDatabaseName("Default", 0));
    EXPECT_EQ("tw_myscene_1", sceneDatabaseName("My Scene!", 1));
    EXPECT_EQ("tw_exhibition_2", sceneDatabaseName("Exhibition Hall", 2));
    EXPECT_EQ("tw__10", sceneDatabaseName("", 10));
    // A character cut in two at the tenth byte is dropped whole.
    EXPECT_EQ("tw_abcdefghi_0", sceneDatabaseName("abcdefghi\xCE\xA9", 0));
}

TEST(SqlNameTest, IdentifiersAreQuotedOnlyWhereTheServerWouldNotTakeThemBare)
{
    for (const char* bare : {"tw_box_0", "tw_config", "eventstreamtable", "tw_\xCE\xA9_1", "a$b", "1a", ""})
        EXPECT_EQ(bare, sqlIdentifier(bare));
    EXPECT_EQ("`tw_a~b_2`", sqlIdentifier("tw_a~b_2"));
    EXPECT_EQ("`a``b`", sqlIdentifier("a`b"));
    EXPECT_EQ("`a b;`", sqlIdentifier("a b;"));
    EXPECT_EQ("`123`", sqlIdentifier("123"));
}

}  // namespace
