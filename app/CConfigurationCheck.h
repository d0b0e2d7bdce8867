#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Poco::Util
{
class AbstractConfiguration;
}

// A configuration value the server cannot use. The message names the key, the value as written
// and what the key accepts, so the operator can fix the file from the log line alone.
class CConfigurationError : public std::runtime_error
{
public:
    // `exitCode`: what the start-up returns for it; a configuration error unless the key has
    // always ended the start-up otherwise.
    CConfigurationError(const std::string& key, const std::string& value, const std::string& accepted,
                        int exitCode = 78);

    const std::string& key() const { return mKey; }
    int exitCode() const { return mExitCode; }

private:
    std::string mKey;
    int mExitCode;
};

// Reads configuration keys and checks their values at start-up. Each reader takes the key and
// the default used when the key is missing, and returns the value or throws CConfigurationError.
// A key that is present but empty counts as written: "Zandrel.port =" is refused, not taken as
// the default.
//
// Add a reader here for a new form of value rather than checking it where it is used, so that
// every refusal reads alike. Main thread, at start-up; the configuration is not owned and must
// outlive the check.
class CConfigurationCheck
{
public:
    // The exit code of a refused value: the server is not configured to run.
    static constexpr int kExitCode = 78;
    // The exit code of a scene port that is not a number at all: it has always ended the
    // start-up as an internal error, and scripts that watch for it keep seeing that code.
    static constexpr int kScenePortNotANumberExitCode = 70;

    explicit CConfigurationCheck(const Poco::Util::AbstractConfiguration& config);

    // A TCP port: 0 to 65535, decimal or hexadecimal after "0x" (0 lets the system choose). A
    // text that is no number is refused with `notANumberExitCode`, one out of range with
    // kExitCode.
    std::uint16_t port(const std::string& key, std::uint16_t defaultValue,
                       int notANumberExitCode = kExitCode) const;
    // A whole number from `least` to `most`, decimal or hexadecimal after "0x".
    long long number(const std::string& key, long long defaultValue, long long least, long long most) const;
    // "true"/"false", "yes"/"no", "on"/"off" or "1"/"0", any case.
    bool flag(const std::string& key, bool defaultValue) const;
    // One of the accepted texts, case-sensitive. An empty text is accepted only when listed.
    std::string choice(const std::string& key, const std::string& defaultValue,
                       const std::vector<std::string>& accepted) const;
    // A name that is safe as one folder name and inside a database name: 1 to 64 letters,
    // digits, '_' or '-'.
    std::string name(const std::string& key, const std::string& defaultValue) const;
    // Any text without control characters (a path, a user name, ...); not empty when `required`.
    std::string text(const std::string& key, const std::string& defaultValue, bool required = false) const;

    // The text of the refusal, for a check made elsewhere (a value that only the component that
    // uses it can judge).
    static std::string refusal(const std::string& key, const std::string& value, const std::string& accepted);

private:
    // The value as written, or the default when the key is missing; `present` tells which.
    std::string read(const std::string& key, const std::string& defaultValue, bool& present) const;
    long long readNumber(const std::string& key, long long defaultValue, long long least, long long most,
                         int notANumberExitCode) const;

    const Poco::Util::AbstractConfiguration& mConfig;
};
