// The zandrel-passwd tool, run as the operator runs it, its files checked with libcrypt.

#include "session/CPasswordFile.h"
#include "session/CPasswordHash.h"
#include "tests/e2e/RunCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// Each test gets its own directory from mkdtemp, with the password file inside it. The destructor
// removes the directory and everything in it, ignoring errors.
class ZandrelPasswdTest : public ::testing::Test
{
protected:
    ZandrelPasswdTest()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array;
        // if the call fails, mDir stays empty.
        char pattern[] = "/tmp/zandrel-passwd-XXXXXX";
        if (mkdtemp(pattern))
            mDir = pattern;
    }
    ~ZandrelPasswdTest() override
    {
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    std::string file() const { return (mDir / "passwords").string(); }

    // Runs the tool at the path fixed at build time with these arguments, feeding input to its
    // standard input.
    static CommandResult tool(const std::vector<std::string>& args, const std::string& input = "")
    {
        return runCommand(ZANDREL_PASSWD_PATH, args, input);
    }

    // The file's whole text, or an empty string when it cannot be opened.
    std::string text() const
    {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The users as the server's own reader parses the file, mapping user name to hash.
    std::map<std::string, std::string> users() const { return CPasswordFile::read(file()).users(); }

    // Nothing but the temporary files of finished runs may be left beside the file.
    std::vector<std::string> directory() const
    {
        // Names of the directory's entries, in the order the iterator yields them.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(mDir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path mDir;
};

TEST_F(ZandrelPasswdTest, WritesYescryptHashesThatLibcryptVerifies)
{
    // -c creates the file and -b takes the password from the command line; a new file gets mode
    // 0640.
    CommandResult r = tool({"-c", "-b", file(), "alice", "first pw"});
    ASSERT_EQ(0, r.mExitCode) << r.mErr;
    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777u);

    // Standard input, as a script pipes it; a CR LF line end is not part of the password.
    r = tool({file(), "bob"}, "bob's pw\r\nignored second line\n");
    ASSERT_EQ(0, r.mExitCode) << r.mErr;
    r = tool({"-b", file(), "carol", "c"});
    ASSERT_EQ(0, r.mExitCode) << r.mErr;

    auto hashes = users();
    ASSERT_EQ(3u, hashes.size());
    for (const auto& [user, hash] : hashes)
        EXPECT_EQ(0u, hash.rfind("$y$", 0)) << user << ": " << hash;
    EXPECT_TRUE(CPasswordHash::verify("first pw", hashes["alice"]));
    EXPECT_TRUE(CPasswordHash::verify("bob's pw", hashes["bob"]));
    // The carriage return was stripped, so the password with it does not verify.
    EXPECT_FALSE(CPasswordHash::verify("bob's pw\r", hashes["bob"]));
    EXPECT_TRUE(CPasswordHash::verify("c", hashes["carol"]));

    // A changed password gets a new salt; the user keeps its place.
    const std::string oldAlice = hashes["alice"];
    // The same password again still yields a new hash, and the user stays on the file's first
    // line.
    r = tool({"-b", file(), "alice", "first pw"});
    ASSERT_EQ(0, r.mExitCode) << r.mErr;
    EXPECT_NE(std::string::npos, r.mErr.find("Updating password for user alice"));
    hashes = users();
    EXPECT_NE(oldAlice, hashes["alice"]);
    EXPECT_TRUE(CPasswordHash::verify("first pw", hashes["alice"]));
    EXPECT_EQ(0u, text().rfind("alice:", 0));

    // -D removes one user and leaves the others.
    r = tool({"-D", file(), "bob"});
    ASSERT_EQ(0, r.mExitCode) << r.mErr;
    hashes = users();
    EXPECT_EQ(0u, hashes.count("bob"));
    EXPECT_EQ(2u, hashes.size());

    // -c starts over.
    r = tool({"-c", "-b", file(), "dave", "d"});
    ASSERT_EQ(0, r.mExitCode) << r.mErr;
    EXPECT_EQ(std::vector<std::string>{"dave"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : users())
            names.push_back(entry.first);
        return names;
    }());
    // Only the password file remains after all these runs.
    EXPECT_EQ(std::vector<std::string>{"passwords"}, directory());
}

// Comments, blank lines and lines the server would refuse stay where they are.
TEST_F(ZandrelPasswdTest, KeepsTheLinesItDoesNotChangeAndAStricterMode)
{
    // A bcrypt hash, which the tool must carry over unchanged.
    const std::string bcrypt = CPasswordHash::make("x", "$2b$", 4);
    // Four lines: a comment, a blank line, a user, and a line without a colon.
    std::ofstream(file()) << "# staff\n\nzoe:" << bcrypt << "\nbroken line\n";
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    const CommandResult r = tool({"-b", file(), "alice", "pw"});
    ASSERT_EQ(0, r.mExitCode) << r.mErr;
    // The bad line is reported by number on standard error, yet the tool goes on and keeps it.
    EXPECT_NE(std::string::npos, r.mErr.find("line 4: no ':' between user and hash")) << r.mErr;
    // The new user is appended after the untouched lines.
    const std::string expectedStart = "# staff\n\nzoe:" + bcrypt + "\nbroken line\nalice:$y$";
    EXPECT_EQ(expectedStart, text().substr(0, expectedStart.size()));
    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    // The owner-only mode is kept rather than widened to 0640.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(ZandrelPasswdTest, RefusesWithAClearErrorAndLeavesTheFileAlone)
{
    // Each case gives the arguments, the input, the expected exit code and a piece of the error
    // text: exit 1 for refused input, 2 for a usage error.
    const struct
    {
        const char* mName;
        std::vector<std::string> mArgs;
        std::string mInput;
        int mExitCode;
        std::string mError;
    } cases[] = {
        {"MissingFileWithoutCreate", {"-b", "MISSING", "bob", "pw"}, "", 1, "does not exist (use -c to create it)"},
        {"EmptyPasswordInBatch", {"-b", "FILE", "bob", ""}, "", 1, "the password is empty"},
        {"EmptyPasswordOnStdin", {"FILE", "bob"}, "\n", 1, "the password is empty"},
        {"NoPasswordOnStdin", {"FILE", "bob"}, "", 1, "no password on standard input"},
        {"ColonInName", {"-b", "FILE", "bo:b", "pw"}, "", 1, "must not contain ':'"},
        {"LineEndInName", {"-b", "FILE", "bob\nmallory", "pw"}, "", 1, "must not contain a line end"},
        {"EmptyName", {"-b", "FILE", "", "pw"}, "", 1, "the user name is empty"},
        {"DeleteUnknownUser", {"-D", "FILE", "bob"}, "", 1, "user bob is not in"},
        {"DeleteWithBatch", {"-D", "-b", "FILE", "alice", "pw"}, "", 2, "Usage:"},
        {"MissingUser", {"FILE"}, "", 2, "Usage:"},
        {"UnknownOption", {"-x", "FILE", "bob"}, "", 2, "Usage:"},
    };
    // One user is created first, so every case runs against the same existing file.
    ASSERT_EQ(0, tool({"-c", "-b", file(), "alice", "pw"}).mExitCode);
    const std::string before = text();
    for (const auto& c : cases)
    {
        std::vector<std::string> args = c.mArgs;
        for (std::string& arg : args)
        {
            // Paths in the test directory exist only at run time, so the loop puts them in place
            // of FILE and MISSING.
            if (arg == "FILE")
                arg = file();
            else if (arg == "MISSING")
                arg = (mDir / "missing").string();
        }
        const CommandResult r = tool(args, c.mInput);
        EXPECT_EQ(c.mExitCode, r.mExitCode) << c.mName;
        EXPECT_NE(std::string::npos, r.mErr.find(c.mError)) << c.mName << ": " << r.mErr;
        // A refused run leaves the file byte for byte as it was.
        EXPECT_EQ(before, text()) << c.mName;
    }
    EXPECT_EQ(std::vector<std::string>{"passwords"}, directory());
}

}  // namespace
