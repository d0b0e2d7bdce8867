#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

// The text of a password file, shared by the server's password-file authenticator and the
// zandrel-passwd tool, so that both read exactly the same format.
//
// One "user:hash" per line: the user name is everything before the first ':', the hash (a
// crypt(3) string that libcrypt can verify) everything after it. Blank lines and lines that
// start with '#' are ignored. A CR before the line end is dropped (files edited on Windows).
//
// The lines are kept as they were read, so that the tool can change one user and leave every
// other line (comments, other users, even lines it cannot read) as it found them.
//
// Plain values: no threads of its own, no shared state. Reading throws std::runtime_error with a
// message fit for an operator.
class CPasswordFile
{
public:
    enum class tLineKind
    {
        Ignored,    // blank or a comment
        Entry,      // user and hash
        Malformed,  // anything else; mProblem says why
    };

    struct CLine
    {
        std::string mText;  // as read, without the line end
        tLineKind mKind = tLineKind::Ignored;
        std::string mUser;
        std::string mHash;
        const char* mProblem = nullptr;  // Malformed only; a static text
    };

    // Classifies one line (without its line end; a trailing CR is dropped).
    static CLine parseLine(const std::string& text);

    // Reads every line of the file. Throws std::runtime_error with the system's reason ("No such
    // file or directory") when the file cannot be opened or read.
    static CPasswordFile read(const std::string& path);
    static CPasswordFile parse(std::istream& in);

    const std::vector<CLine>& lines() const { return mLines; }

    // The users and their hashes, for a server that trusts the file: throws std::runtime_error
    // naming the first malformed line ("line 3: no ':' between user and hash"), the second line
    // of a user named twice, or "no user:hash line" when it holds no entry at all.
    std::map<std::string, std::string> users() const;

    // Sets the user's hash: replaces the user's first entry and drops any later one, or appends
    // a new line. Returns true when the user was there before.
    bool setUser(const std::string& user, const std::string& hash);
    // Drops every entry of the user. Returns whether there was one.
    bool removeUser(const std::string& user);

    // The file's text: every line followed by '\n'.
    std::string text() const;

    // A user name the file can hold: not empty, no ':' (it would end the name) and no control
    // character (a line end would split the line).
    static bool isValidUserName(const std::string& user);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Takes out every entry of the user; where the first one was, or kNone.
    std::size_t eraseUser(const std::string& user);

    std::vector<CLine> mLines;
};
