// The password file's lines, as the server and the zandrel-passwd tool both read them.

#include "session/CPasswordFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace
{
using Kind = CPasswordFile::tLineKind;

// Whole hash texts used as opaque strings: parseLine and users() must return them unchanged, so
// the tests compare them byte for byte.
const std::string kYescrypt = "$y$j9T$Pcz1Z2TC70T3Vqia5SilQ1$q1vkWmVN5NkjIDqEM8hgwGJnvJyoh.I4fsTDYX02g/8";
const std::string kBcrypt = "$2b$05$.Xxcq.IijfQDGBwGRntCwuH1zsZwAVPW0jWrPfWrAiaWwlSkw/hf6";

// One row of the line table: the input text and the kind, user and hash parseLine must give; mName
// becomes the test's name suffix.
struct LineCase
{
    const char* mName;
    std::string mText;
    Kind mKind;
    std::string mUser;
    std::string mHash;
};

class PasswordFileLineTest : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(PasswordFileLineTest, ClassifiesTheLine)
{
    const LineCase& c = GetParam();
    const CPasswordFile::CLine line = CPasswordFile::parseLine(c.mText);
    EXPECT_EQ(c.mKind, line.mKind);
    EXPECT_EQ(c.mUser, line.mUser);
    EXPECT_EQ(c.mHash, line.mHash);
    // Only a malformed line carries a problem message; an ignored line or an entry has mProblem
    // null.
    EXPECT_EQ(c.mKind == Kind::Malformed, line.mProblem != nullptr);
}

// The rows fix the rules: blank, comment and lone CR lines are ignored, a trailing CR is dropped,
// the user is all before the first colon (blanks, '#' and UTF-8 allowed), and a second colon,
// trailing blank, empty part or control byte makes the line malformed; '#' marks a comment only in
// the first column.
INSTANTIATE_TEST_SUITE_P(
    Lines, PasswordFileLineTest,
    ::testing::Values(
        LineCase{"Empty", "", Kind::Ignored, "", ""},
        LineCase{"Blanks", " \t ", Kind::Ignored, "", ""},
        LineCase{"Comment", "# alice:" + kYescrypt, Kind::Ignored, "", ""},
        LineCase{"CarriageReturnOnly", "\r", Kind::Ignored, "", ""},
        LineCase{"Yescrypt", "alice:" + kYescrypt, Kind::Entry, "alice", kYescrypt},
        LineCase{"Bcrypt", "bob:" + kBcrypt, Kind::Entry, "bob", kBcrypt},
        LineCase{"ShaCryptWithRounds", "carol:$6$rounds=5000$abc$def", Kind::Entry, "carol", "$6$rounds=5000$abc$def"},
        LineCase{"WindowsLineEnd", "alice:" + kYescrypt + "\r", Kind::Entry, "alice", kYescrypt},
        LineCase{"NameWithBlankAndHash", "Ann Lee #2:" + kBcrypt, Kind::Entry, "Ann Lee #2", kBcrypt},
        LineCase{"UnicodeName", "J\xc3\xb6rg:" + kBcrypt, Kind::Entry, "J\xc3\xb6rg", kBcrypt},
        LineCase{"NoColon", "alice", Kind::Malformed, "", ""},
        LineCase{"EmptyUser", ":" + kBcrypt, Kind::Malformed, "", ""},
        LineCase{"EmptyHash", "alice:", Kind::Malformed, "", ""},
        LineCase{"ColonInHashIsNoHash", "alice:x:" + kBcrypt, Kind::Malformed, "", ""},
        LineCase{"TrailingBlank", "alice:" + kBcrypt + " ", Kind::Malformed, "", ""},
        LineCase{"LockedMarker", "alice:!", Kind::Malformed, "", ""},
        LineCase{"ControlInName", std::string("al\x01ice:") + kBcrypt, Kind::Malformed, "", ""},
        LineCase{"IndentedComment", "  # note", Kind::Malformed, "", ""}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return param.param.mName; });

// Wraps the text in a stream so the tests need no file.
CPasswordFile parse(const std::string& text)
{
    std::istringstream in(text);
    return CPasswordFile::parse(in);
}

// What users() refuses, with the message that names the line.
TEST(PasswordFileTest, UsersRefusesWhatTheServerMustNotGuess)
{
    const struct
    {
        std::string mText;
        std::string mMessage;
    } cases[] = {
        {"", "no user:hash line"},
        {"# only a comment\n\n", "no user:hash line"},
        {"alice:" + kBcrypt + "\nbob\n", "line 2: no ':' between user and hash"},
        {"alice:" + kBcrypt + "\n#\nalice:" + kYescrypt + "\n", "line 3: user 'alice' appears twice"},
    };
    for (const auto& c : cases)
    {
        try
        {
            parse(c.mText).users();
            ADD_FAILURE() << "accepted: " << c.mText;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(c.mMessage, e.what());
        }
    }
    // Comments and blank lines between entries are skipped, and a last line without a newline
    // still counts.
    const auto users = parse("# users\nalice:" + kYescrypt + "\n\nbob:" + kBcrypt).users();
    EXPECT_EQ(2u, users.size());
    EXPECT_EQ(kBcrypt, users.at("bob"));
}

// The tool changes one user and leaves every other line as it found it, in its place.
TEST(PasswordFileTest, EditsKeepEveryOtherLine)
{
    // The text mixes a CRLF line, a malformed line and a second alice; as the next line shows,
    // setUser rewrites the first alice in place without its CR and drops the later duplicate.
    CPasswordFile file = parse("# team\nalice:" + kBcrypt + "\r\nnot a line\nbob:" + kBcrypt + "\nalice:" + kBcrypt + "\n");
    EXPECT_TRUE(file.setUser("alice", kYescrypt));
    EXPECT_EQ("# team\nalice:" + kYescrypt + "\nnot a line\nbob:" + kBcrypt + "\n", file.text());
    // setUser gives false when it adds a user, appended at the end, and true when it replaced one.
    EXPECT_FALSE(file.setUser("carol", kBcrypt));
    EXPECT_TRUE(file.removeUser("bob"));
    EXPECT_FALSE(file.removeUser("bob"));
    EXPECT_EQ("# team\nalice:" + kYescrypt + "\nnot a line\ncarol:" + kBcrypt + "\n", file.text());
    // A ':' or a newline in a name would break the line format, so setUser throws instead of
    // writing it.
    EXPECT_THROW(file.setUser("eve:x", kBcrypt), std::invalid_argument);
    EXPECT_THROW(file.setUser("eve\nmallory", kBcrypt), std::invalid_argument);
}

TEST(PasswordFileTest, ReadNamesTheSystemsReason)
{
    try
    {
        // The message is only the system's reason, with no path or prefix added.
        CPasswordFile::read("/nonexistent/zandrel/passwords");
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("No such file or directory", e.what());
    }
}

}  // namespace
