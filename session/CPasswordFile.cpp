/*
 * Reads, checks, edits and writes back a password file while keeping every line as it was read.
 * read opens the path and hands the stream to parse, which classifies each line with parseLine.
 * users turns the entry lines into a map and refuses the whole file on any malformed line or
 * repeated user. setUser and removeUser edit the line list in place through eraseUser, so text()
 * writes back the untouched lines unchanged.
 */
#include "session/CPasswordFile.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{
bool isControl(unsigned char c)
{
    // Bytes below 0x20 and DEL count as control; bytes from 0x80 up do not, so multibyte UTF-8
    // names pass.
    return c < 0x20 || c == 0x7F;
}

bool hasControlOrSpace(const std::string& text)
{
    for (const char c : text)
        if (isControl(static_cast<unsigned char>(c)) || c == ' ')
            return true;
    return false;
}

bool isBlank(const std::string& text)
{
    // Also true for the empty string, where find_first_not_of returns npos.
    return text.find_first_not_of(" \t") == std::string::npos;
}
}  // namespace

CPasswordFile::CLine CPasswordFile::parseLine(const std::string& text)
{
    CLine line;
    line.mText = text;
    // The CR is stripped before classification, so "alice:hash\r" parses like "alice:hash", and
    // text() writes it back without the CR.
    if (!line.mText.empty() && line.mText.back() == '\r')
        line.mText.pop_back();
    const std::string& t = line.mText;
    // t[0] exists here because isBlank has already caught the empty line; only a '#' in the first
    // column marks a comment.
    if (isBlank(t) || t[0] == '#')
        return line;

    line.mKind = tLineKind::Malformed;
    // The first ':' splits the line, so the hash may itself contain ':' while the name cannot.
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos)
        line.mProblem = "no ':' between user and hash";
    else if (colon == 0)
        line.mProblem = "empty user name";
    else if (!isValidUserName(t.substr(0, colon)))
        line.mProblem = "control character in the user name";
    else if (colon + 1 == t.size())
        line.mProblem = "empty hash";
    else if (hasControlOrSpace(t.substr(colon + 1)))
        line.mProblem = "blank or control character in the hash";
    else
    {
        const std::string hash = t.substr(colon + 1);
        // Only the hash's method and parameters are checked here: verifying it would cost a
        // hash computation per line.
        const int check = crypt_checksalt(hash.c_str());
        // Any other result, CRYPT_SALT_OK included, makes the line an entry.
        if (check == CRYPT_SALT_INVALID)
            line.mProblem = "not a hash that libcrypt knows";
        else if (check == CRYPT_SALT_METHOD_DISABLED)
            line.mProblem = "a hash method that this system's libcrypt has disabled";
        else
        {
            line.mKind = tLineKind::Entry;
            line.mUser = t.substr(0, colon);
            line.mHash = hash;
        }
    }
    return line;
}

CPasswordFile CPasswordFile::read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::strerror(errno));
    CPasswordFile file = parse(in);
    // Only bad() is an error: reaching the end of the file sets just eof and fail.
    if (in.bad())
        throw std::runtime_error(std::strerror(errno));
    return file;
}

CPasswordFile CPasswordFile::parse(std::istream& in)
{
    CPasswordFile file;
    std::string text;
    // A last line without '\n' is still read, and a file ending in '\n' yields no extra empty
    // line.
    while (std::getline(in, text))
        file.mLines.push_back(parseLine(text));
    return file;
}

std::map<std::string, std::string> CPasswordFile::users() const
{
    std::map<std::string, std::string> users;
    for (std::size_t i = 0; i < mLines.size(); ++i)
    {
        const CLine& line = mLines[i];
        // Numbers count from 1 and include ignored lines, so they match the line an editor shows.
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        if (line.mKind == tLineKind::Malformed)
            throw std::runtime_error(where + line.mProblem);
        // A user named twice is a mistake whichever line was meant: better refused than guessed.
        if (line.mKind == tLineKind::Entry && !users.emplace(line.mUser, line.mHash).second)
            throw std::runtime_error(where + "user '" + line.mUser + "' appears twice");
    }
    // Reached for a file of only blank or comment lines.
    if (users.empty())
        throw std::runtime_error("no user:hash line");
    return users;
}

bool CPasswordFile::setUser(const std::string& user, const std::string& hash)
{
    // Checked before anything is taken out, so that a refused line leaves the file as it was.
    CLine line = parseLine(user + ":" + hash);
    // A name that isValidUserName refuses, or a hash with a space or control character, ends up
    // here with parseLine's reason.
    if (line.mKind != tLineKind::Entry)
        throw std::invalid_argument(std::string("cannot store this user: ") + line.mProblem);
    // Where the user's first entry was, so that an edited file keeps its order.
    const std::size_t removedAt = eraseUser(user);
    const bool existed = removedAt != kNone;
    // Alice at indices 1 and 4: eraseUser removes both and returns 1, the new line goes in at 1
    // and the lines after it keep their order; a new user goes at the end.
    const std::size_t at = existed ? removedAt : mLines.size();
    mLines.insert(mLines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    return existed;
}

bool CPasswordFile::removeUser(const std::string& user)
{
    return eraseUser(user) != kNone;
}

std::size_t CPasswordFile::eraseUser(const std::string& user)
{
    std::size_t first = kNone;
    // Walks backwards so that erasing index i does not shift the indices still to visit; the last
    // assignment to first is the lowest match.
    for (std::size_t i = mLines.size(); i-- > 0;)
    {
        if (mLines[i].mKind == tLineKind::Entry && mLines[i].mUser == user)
        {
            mLines.erase(mLines.begin() + static_cast<std::ptrdiff_t>(i));
            first = i;
        }
    }
    return first;
}

std::string CPasswordFile::text() const
{
    std::string text;
    for (const CLine& line : mLines)
        text += line.mText + '\n';
    return text;
}

bool CPasswordFile::isValidUserName(const std::string& user)
{
    // A ':' would end the name early when the line is read back.
    if (user.empty() || user.find(':') != std::string::npos)
        return false;
    for (const char c : user)
        if (isControl(static_cast<unsigned char>(c)))
            return false;
    return true;
}
