/*
 * Reads RESP values by moving mPos forward over bytes it does not own. count() and blob() build on
 * line(). skip() walks aggregates through skipValues(), by their element counts, recursing into
 * nested values. A failed read returns false; only blob() also rewinds to the value's start.
 */
#include "bench/CRespReader.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

bool CRespReader::line(std::string_view& text)
{
    if (mPos >= mSize)
        return false;
    const auto* cr = static_cast<const std::uint8_t*>(std::memchr(mData + mPos, '\r', mSize - mPos));
    // A CR with nothing after it counts as incomplete, so a line split between CR and LF is read
    // again later.
    if (cr == nullptr || cr + 1 >= mData + mSize)
        return false;
    // The text starts after the type byte. For example, "+OK\r\n" at position 0 gives "OK" and
    // moves mPos to 5.
    text = std::string_view(reinterpret_cast<const char*>(mData + mPos + 1), static_cast<std::size_t>(cr - mData) - mPos - 1);
    mPos = static_cast<std::size_t>(cr - mData) + 2;
    return true;
}

bool CRespReader::count(long long& n)
{
    std::string_view text;
    if (!line(text))
        return false;
    n = std::strtoll(std::string(text).c_str(), nullptr, 10);
    return true;
}

bool CRespReader::blob(std::string_view& text)
{
    // A value of another type is stepped over and reads as empty text.
    if (type() != '$')
        return skip() && (text = std::string_view(), true);
    const std::size_t start = mPos;
    long long n = 0;
    if (!count(n))
        return false;
    // A null blob such as "$-1" reads as empty.
    if (n < 0)
        return (text = std::string_view(), true);
    // "$3\r\nabc\r\n" needs 5 bytes after its length line. With fewer, mPos goes back to the '$'
    // so that a retry starts there.
    if (mSize - mPos < static_cast<std::size_t>(n) + 2)
    {
        mPos = start;
        return false;
    }
    text = std::string_view(reinterpret_cast<const char*>(mData + mPos), static_cast<std::size_t>(n));
    mPos += static_cast<std::size_t>(n) + 2;
    return true;
}

bool CRespReader::skip()
{
    std::string_view text;
    long long n = 0;
    switch (type())
    {
    case '\0':
        return false;
    // Single-line types end at their CR LF.
    case '+':
    case '-':
    case ':':
    case '_':
    case '#':
    case ',':
    case '(':
        return line(text);
    // Length-prefixed types have a length line, then that many bytes and CR LF; a negative length
    // is a null with nothing after it.
    case '$':
    case '!':
    case '=':
        if (!count(n))
            return false;
        if (n < 0)
            return true;
        if (mSize - mPos < static_cast<std::size_t>(n) + 2)
            return false;
        mPos += static_cast<std::size_t>(n) + 2;
        return true;
    case '*':
    case '~':
    case '>':
        return count(n) && skipValues(n);
    // Maps and attributes hold n key-value pairs, so 2n values.
    case '%':
    case '|':
        return count(n) && skipValues(2 * n);
    default:
        throw std::runtime_error("malformed reply from Redis (type byte " + std::to_string(mData[mPos]) + ")");
    }
}

bool CRespReader::skipValues(long long n)
{
    for (long long i = 0; i < n; ++i)
        if (!skip())
            return false;
    return true;
}
