/*
 * Turns scene and stream names into SQL server database and table names, and writes any identifier
 * into SQL text. cleanSqlName drops the bytes marked in kRemoved and lowercases A-Z.
 * sceneDatabaseName and streamTableName cut the name to a byte budget, and generatedName wraps it
 * in the prefix and a numeric suffix. In between, identifierPart keeps only whole, well-formed
 * characters, as many as fit the 64-character limit. sqlIdentifier is separate: it picks the bare
 * or the backquoted form of a finished name.
 */
#include "storage/DataBaseNames.h"

#include <array>
#include <cstdint>

namespace
{

const char* const kNamePrefix = "tw_";
// These budgets count bytes, not characters, so a cut can split a multi-byte character;
// identifierPart later drops the leftover bytes.
const std::size_t kSceneNameBytes = 10;
const std::size_t kStreamNameBytes = 255;
// The SQL server's limit for database and table names, in characters.
const std::size_t kMaxIdentifierCharacters = 64;

// The bytes of the removed characters' UTF-8 forms.
const std::array<bool, 256> kRemoved = [] {
    // Value-initialized to all false, so every byte outside the ranges set below survives
    // cleaning.
    std::array<bool, 256> removed{};
    for (int b = 0x20; b <= 0x2F; ++b)
        removed[b] = true;
    for (int b = 0x3A; b <= 0x40; ++b)
        removed[b] = true;
    for (int b = 0x5B; b <= 0x60; ++b)
        removed[b] = true;
    for (int b = 0x7B; b <= 0x7D; ++b)
        removed[b] = true;
    for (int b : {0x82, 0x84, 0x96, 0x9C, 0x9F, 0xA4, 0xA7, 0xAC, 0xB0, 0xB4, 0xB6, 0xBC, 0xC2, 0xC3, 0xE2})
        removed[b] = true;
    return removed;
}();

bool isContinuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 character of the Basic Multilingual Plane at `text[i]`, or 0
// when none starts there (a control byte, a stray continuation byte, a broken or overlong
// sequence, a surrogate, a character above U+FFFF).
std::size_t identifierCharacterLength(const std::string& text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = at(i);
    if (lead < 0x80)
        return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    const std::size_t left = text.size() - i;
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && isContinuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && isContinuation(at(i + 1)) && isContinuation(at(i + 2)))
    {
        // With 0xE0, a second byte below 0xA0 encodes a value below U+0800, which two bytes
        // already cover.
        if (lead == 0xE0 && at(i + 1) < 0xA0)
            return 0;  // overlong
        if (lead == 0xED && at(i + 1) >= 0xA0)
            return 0;  // surrogate
        return 3;
    }
    return 0;
}

// The whole characters of `text` that may stand in an identifier, at most `maxCharacters`.
std::string identifierPart(const std::string& text, std::size_t maxCharacters)
{
    std::string part;
    std::size_t characters = 0;
    // A byte that starts no valid character is skipped alone and never counts toward
    // maxCharacters.
    for (std::size_t i = 0; i < text.size() && characters < maxCharacters;)
    {
        const std::size_t length = identifierCharacterLength(text, i);
        if (length == 0)
        {
            ++i;
            continue;
        }
        part.append(text, i, length);
        ++characters;
        i += length;
    }
    return part;
}

std::string generatedName(const std::string& cleaned, std::size_t n)
{
    const std::string suffix = "_" + std::to_string(n);
    const std::size_t fixed = std::string(kNamePrefix).size() + suffix.size();
    // Example: n = 12 gives the suffix "_12" and fixed = 3 + 3 = 6, so 58 characters of the name
    // fit; the guard keeps room at 0 rather than wrapping.
    const std::size_t room = kMaxIdentifierCharacters > fixed ? kMaxIdentifierCharacters - fixed : 0;
    return kNamePrefix + identifierPart(cleaned, room) + suffix;
}

}  // namespace

std::string cleanSqlName(const std::string& name)
{
    std::string cleaned;
    cleaned.reserve(name.size());
    for (const char c : name)
    {
        const auto byte = static_cast<uint8_t>(c);
        if (kRemoved[byte])
            continue;
        // Only ASCII letters are lowered; bytes of 0x80 and up pass unchanged. Example: "My
        // Scene!" becomes "myscene".
        cleaned += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c;
    }
    return cleaned;
}

std::string sceneDatabaseName(const std::string& sceneName, std::size_t n)
{
    // The scene name is cleaned before the 10-byte cut, while the stream name below is cut before
    // cleaning.
    return generatedName(cleanSqlName(sceneName).substr(0, kSceneNameBytes), n);
}

std::string streamTableName(const std::string& streamName, std::size_t n)
{
    return generatedName(cleanSqlName(streamName.substr(0, kStreamNameBytes)), n);
}

std::string sqlIdentifier(const std::string& identifier)
{
    bool onlyDigits = true;
    bool bare = true;
    for (const char c : identifier)
    {
        const auto byte = static_cast<uint8_t>(c);
        const bool digit = byte >= '0' && byte <= '9';
        onlyDigits = onlyDigits && digit;
        bare = bare && (digit || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' ||
                        byte == '$' || byte >= 0x80);
    }
    // Digits alone would read as a number, so "123" becomes `123`; "a`b" is not bare and becomes
    // `a``b`; an empty string comes back unchanged.
    if (bare && (identifier.empty() || !onlyDigits))
        return identifier;

    std::string quoted = "`";
    for (const char c : identifier)
    {
        quoted += c;
        if (c == '`')
            quoted += '`';
    }
    return quoted + "`";
}
