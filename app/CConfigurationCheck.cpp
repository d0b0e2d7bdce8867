/*
 * Reads configuration keys and turns each into a checked value, or refuses it with a
 * CConfigurationError whose message comes from refusal. Every reader goes through read, which
 * tells a missing key from a present one. A missing key yields the default; a present one, even an
 * empty one, must pass the check. Numbers are parsed by the configuration's own getInt64 and then
 * range-checked in readNumber, which is shared by port and number.
 */
#include "app/CConfigurationCheck.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <algorithm>
#include <cctype>

// The message is built once by refusal, so an error thrown here reads like one whose text was made
// elsewhere; key and exit code are kept apart for the caller.
CConfigurationError::CConfigurationError(const std::string& key, const std::string& value,
                                         const std::string& accepted, int exitCode)
    : std::runtime_error(CConfigurationCheck::refusal(key, value, accepted)), mKey(key), mExitCode(exitCode)
{
}

// Only the reference is kept, so every reader reads the configuration as it is at that moment.
CConfigurationCheck::CConfigurationCheck(const Poco::Util::AbstractConfiguration& config) : mConfig(config)
{
}

std::string CConfigurationCheck::refusal(const std::string& key, const std::string& value,
                                         const std::string& accepted)
{
    return "Zandrel Server: Configuration key " + key + " = \"" + value + "\" is not valid: " + accepted + ".";
}

std::string CConfigurationCheck::read(const std::string& key, const std::string& defaultValue, bool& present) const
{
    // hasProperty is true for "key =" too, so an empty value is returned as written and checked,
    // not replaced by the default.
    present = mConfig.hasProperty(key);
    return present ? mConfig.getString(key) : defaultValue;
}

// For example, "70000" or "-1" fails the range and exits with kExitCode, while "abc" exits with
// notANumberExitCode, such as kScenePortNotANumberExitCode.
std::uint16_t CConfigurationCheck::port(const std::string& key, std::uint16_t defaultValue,
                                        int notANumberExitCode) const
{
    // Checked here rather than cut to 16 bits: a port of -1 or 70000 is a typing error, and
    // listening on 65535 or 4464 instead would hide it.
    return static_cast<std::uint16_t>(readNumber(key, defaultValue, 0, 65535, notANumberExitCode));
}

long long CConfigurationCheck::number(const std::string& key, long long defaultValue, long long least,
                                      long long most) const
{
    return readNumber(key, defaultValue, least, most, kExitCode);
}

long long CConfigurationCheck::readNumber(const std::string& key, long long defaultValue, long long least,
                                          long long most, int notANumberExitCode) const
{
    bool present = false;
    // The empty default is never used: a missing key returns before the text is looked at.
    const std::string text = read(key, "", present);
    if (!present)
        return defaultValue;
    // Built before parsing so both refusals name the same range, for example "from 0 to 65535" for
    // a port.
    const std::string accepted = "expected a whole number from " + std::to_string(least) + " to " +
                                 std::to_string(most) + " (decimal, or hexadecimal after 0x)";
    long long value = 0;
    try
    {
        // The framework's own reading, so that every form it takes stays valid.
        value = mConfig.getInt64(key);
    }
    catch (const Poco::SyntaxException&)
    {
        // An empty or non-numeric text lands here, so its exit code is the caller's choice, not
        // necessarily kExitCode.
        throw CConfigurationError(key, text, accepted, notANumberExitCode);
    }
    // A hexadecimal text is read as unsigned: one with the top bit set comes back negative.
    const bool hexadecimal = Poco::trim(text).rfind("0x", 0) == 0 || Poco::trim(text).rfind("0X", 0) == 0;
    // For example, "0xFFFFFFFFFFFFFFFF" comes back as -1; the hexadecimal test refuses it even
    // when least is negative, so a hexadecimal text never yields a negative number.
    if (value < least || value > most || (hexadecimal && value < 0))
        throw CConfigurationError(key, text, accepted);
    return value;
}

bool CConfigurationCheck::flag(const std::string& key, bool defaultValue) const
{
    bool present = false;
    const std::string text = read(key, "", present);
    if (!present)
        return defaultValue;
    // Spaces around the word and its case are ignored: " Yes" is true, while an empty value
    // matches no word and is refused.
    const std::string word = Poco::toLower(Poco::trim(text));
    if (word == "true" || word == "yes" || word == "on" || word == "1")
        return true;
    if (word == "false" || word == "no" || word == "off" || word == "0")
        return false;
    throw CConfigurationError(key, text, "expected true or false (also yes/no, on/off, 1/0)");
}

std::string CConfigurationCheck::choice(const std::string& key, const std::string& defaultValue,
                                        const std::vector<std::string>& accepted) const
{
    bool present = false;
    // The default is not exempt: when the key is missing, the default must itself be one of the
    // accepted texts or it is refused.
    const std::string value = read(key, defaultValue, present);
    if (std::find(accepted.begin(), accepted.end(), value) != accepted.end())
        return value;
    // Empty entries are left out of the list and named as "or nothing": accepted {"", "tcp",
    // "udp"} gives "expected one of tcp, udp or nothing (case matters)".
    std::string list;
    bool emptyAccepted = false;
    for (const std::string& text : accepted)
    {
        if (text.empty())
        {
            emptyAccepted = true;
            continue;
        }
        list += (list.empty() ? "" : ", ") + text;
    }
    throw CConfigurationError(key, value,
                              "expected one of " + list + (emptyAccepted ? " or nothing" : "") +
                                  " (case matters)");
}

std::string CConfigurationCheck::name(const std::string& key, const std::string& defaultValue) const
{
    bool present = false;
    // The default goes through the same check, so an empty or over-long default is refused as
    // well.
    const std::string value = read(key, defaultValue, present);
    const bool safe = !value.empty() && value.size() <= 64 &&
                      std::all_of(value.begin(), value.end(), [](char c) {
                          // The cast to unsigned char keeps a byte above 127 from reaching isalnum
                          // as a negative value.
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                      });
    if (!safe)
        throw CConfigurationError(key, value, "expected 1 to 64 letters, digits, '_' or '-'");
    return value;
}

std::string CConfigurationCheck::text(const std::string& key, const std::string& defaultValue, bool required) const
{
    bool present = false;
    const std::string value = read(key, defaultValue, present);
    // Tab and newline count as control characters, so a value spread over lines is refused.
    const bool control = std::any_of(value.begin(), value.end(),
                                     [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
    if ((required && value.empty()) || control)
        throw CConfigurationError(key, value,
                                  required ? "expected a value, without control characters"
                                           : "expected a value without control characters, or nothing");
    return value;
}
