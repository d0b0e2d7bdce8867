// An authenticator plug-in for the tests, configured through the server's configuration
// callback (keys below "Zandrel.authenticator.Data."):
//   Password.<user>  the password that logs the user in; users without one are refused
//   Name.<user>      the name shown for the user (default: the user name)
//   NullStrings      "yes": accept without returning any strings
//   TrueValue        the byte stored for an accepted login (default 1)
//   Start            "refuse": CreateAuthenticator returns no handle
//   Delay.<user>     milliseconds that a check of the user takes
//   CryptPassword    a password that logs in every user, checked against a yescrypt hash of
//                    libcrypt's default cost made at start, as a password file's check would be
// It logs each step through the log callback and keeps count of the strings it handed out, so
// that a test sees a string released twice, released though never given, or never released,
// and it logs an error when two checks run at once.
// Built without ZANDREL_TEST_PLUGIN_WITHOUT_RELEASE's export when that is defined.

#include "session/PlugInAbi.h"

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace
{

struct CPlugIn
{
    void* mContext;
    ZandrelConfigCallback mConfig;
    ZandrelLogCallback mLog;
    std::set<const char*> mGiven;
    std::atomic<int> mRunning{0};
    std::string mHash;  // of CryptPassword; empty without

    // The value, or false when the key is not configured. Asks for the length first, as a
    // plug-in that sizes its buffer would.
    bool read(const std::string& key, std::string& value) const
    {
        const std::int32_t length = mConfig(mContext, key.c_str(), nullptr, 0);
        if (length < 0)
            return false;
        std::string buffer(static_cast<std::size_t>(length) + 1, '\0');
        mConfig(mContext, key.c_str(), &buffer[0], static_cast<std::int32_t>(buffer.size()));
        value.assign(buffer.c_str(), static_cast<std::size_t>(length));
        return true;
    }

    void log(int level, const std::string& text) const { mLog(mContext, level, text.c_str()); }

    const char* give(const std::string& text)
    {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        mGiven.insert(copy);
        return copy;
    }

    void takeBack(const char* text)
    {
        if (!text)
            return;
        if (mGiven.erase(text) == 0)
        {
            log(5, "Test plug-in: asked to release a string it did not give");
            return;
        }
        std::free(const_cast<char*>(text));
    }
};

const char* const kNotForReading = "the server must not read this";

}  // namespace

void* ZANDREL_PLUGIN_CALL CreateAuthenticator(void* context, ZandrelConfigCallback configCallback,
                                              ZandrelLogCallback logCallback)
{
    CPlugIn* plugIn = new CPlugIn{context, configCallback, logCallback, {}, {}, {}};
    std::string start;
    if (plugIn->read("Start", start) && start == "refuse")
    {
        plugIn->log(5, "Test plug-in: refusing to start");
        delete plugIn;
        return nullptr;
    }
    std::string cryptPassword;
    if (plugIn->read("CryptPassword", cryptPassword))
    {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        crypt_data data{};
        if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) && crypt_rn(cryptPassword.c_str(), salt, &data, sizeof data))
            plugIn->mHash = data.output;
    }
    plugIn->log(2, "Test plug-in: started");
    return plugIn;
}

void ZANDREL_PLUGIN_CALL DestroyAuthenticator(void* handle)
{
    CPlugIn* plugIn = static_cast<CPlugIn*>(handle);
    plugIn->log(2, "Test plug-in: stopped, " + std::to_string(plugIn->mGiven.size()) +
                       " strings unreleased");
    for (const char* text : plugIn->mGiven)
        std::free(const_cast<char*>(text));
    delete plugIn;
}

std::int32_t ZANDREL_PLUGIN_CALL Authenticate(void* handle, const char* user, const char* password,
                                              const char* loginData, ZandrelPlugInBool* accepted,
                                              const char** userName, const char** avatarUrl)
{
    CPlugIn* plugIn = static_cast<CPlugIn*>(handle);
    if (++plugIn->mRunning > 1)
        plugIn->log(5, "Test plug-in: two checks at once");
    std::string delay;
    if (plugIn->read(std::string("Delay.") + user, delay))
    {
        plugIn->log(2, std::string("Test plug-in: checking '") + user + "' slowly");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    }
    --plugIn->mRunning;
    const std::string login = std::string("Test plug-in: login of '") + user + "' with '" +
                              loginData + "' ";
    std::string expected;
    bool right = plugIn->read(std::string("Password.") + user, expected) && expected == password;
    if (!plugIn->mHash.empty())
    {
        crypt_data data{};
        right = crypt_rn(password, plugIn->mHash.c_str(), &data, sizeof data) && plugIn->mHash == data.output;
    }
    if (!right)
    {
        // Left set on purpose: after a refusal the server must neither read nor release them.
        *userName = kNotForReading;
        *avatarUrl = kNotForReading;
        plugIn->log(2, login + "refused");
        return 1;
    }

    std::string trueValue = "1";
    plugIn->read("TrueValue", trueValue);
    *accepted = static_cast<ZandrelPlugInBool>(std::atoi(trueValue.c_str()));
    std::string nullStrings;
    if (!plugIn->read("NullStrings", nullStrings) || nullStrings != "yes")
    {
        std::string name = user;
        plugIn->read(std::string("Name.") + user, name);
        *userName = plugIn->give(name);
        *avatarUrl = plugIn->give(std::string("http://avatars.zandrel.example.org/") + user + ".x3d");
    }
    plugIn->log(2, login + "accepted");
    return 0;
}

#ifndef ZANDREL_TEST_PLUGIN_WITHOUT_RELEASE
void ZANDREL_PLUGIN_CALL ReleaseStrings(void* handle, const char* userName, const char* avatarUrl)
{
    CPlugIn* plugIn = static_cast<CPlugIn*>(handle);
    plugIn->takeBack(userName);
    plugIn->takeBack(avatarUrl);
}
#endif
