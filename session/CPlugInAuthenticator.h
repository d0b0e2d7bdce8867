#pragma once

#include "session/CAuthenticator.h"
#include "session/PlugInAbi.h"

#include <Poco/SharedLibrary.h>

#include <cstdint>
#include <mutex>
#include <string>

// The authenticator that hands every login to a plug-in library (session/PlugInAbi.h).
//
// Keys, below the prefix given to the constructor ("Zandrel.authenticator."):
//   "path"     the library, relative to the executable's directory ("application.dir"); its
//              directory parts follow that directory and a leading separator is dropped.
//              Required.
//   "Data.*"   values the plug-in reads through its configuration callback.
//
// Construction loads the library with local symbol binding, finds the four exports and starts
// the plug-in; every failure throws and leaves nothing loaded: the framework's
// NotFoundException (missing key or export), LibraryLoadException (library) or
// std::runtime_error "Authenticator Plugin could not initialize." (the plug-in returned no
// handle). Destruction stops the plug-in, then unloads the library.
//
// Threads: constructed and destroyed on the main thread, authenticate on an authentication
// thread; never both at once. With several authentication threads the plug-in is called from
// them at once and must be thread-safe; the configuration cache takes a lock for them.
class CPlugInAuthenticator : public CAuthenticator
{
public:
    CPlugInAuthenticator(IServerApplication& application, Poco::Util::LayeredConfiguration& config,
                         const std::string& configPrefix);
    ~CPlugInAuthenticator() override;
    CPlugInAuthenticator(const CPlugInAuthenticator&) = delete;
    CPlugInAuthenticator& operator=(const CPlugInAuthenticator&) = delete;

    // Asks the plug-in. On acceptance copies its two strings (a null one as empty) and hands
    // them back to it for release, once, also when copying fails. After a refusal the out
    // strings are left alone and nothing is released.
    void authenticate(const std::string& user, const std::string& password,
                      const std::string& loginData, bool& accepted, std::string& userName,
                      std::string& avatarUrl) override;

    // The plug-in's configuration lookup ("Data." and key below the prefix), with a cache of
    // the last value found. Copies the value into buffer (copyBounded) when buffer is not null
    // and size is at least 1; returns the value's full length, or -1 when the key is null, not
    // configured or cannot be read. Never throws.
    std::int32_t getConfigValue(const char* key, char* buffer, std::int32_t size);
    // The plug-in's log line, unchanged, at the priority of its level (0 trace ... 7 fatal;
    // outside that range the nearer end). A null message logs nothing.
    void log(std::int32_t level, const char* message);

    // Copies length + 1 bytes (the text and its NUL) when they fit into size bytes, otherwise
    // size - 1 bytes and a NUL in the last byte. size must be at least 1.
    static void copyBounded(char* destination, const char* source, std::size_t size,
                            std::size_t length);

private:
    Poco::SharedLibrary mLibrary;
    std::mutex mCacheMutex;  // the cache below
    bool mCacheValid = false;
    std::string mCachedKey;
    std::string mCachedValue;
    ZandrelCreateAuthenticatorFunction mCreateFunction = nullptr;
    ZandrelDestroyAuthenticatorFunction mDestroyFunction = nullptr;
    ZandrelAuthenticateFunction mAuthenticateFunction = nullptr;
    ZandrelReleaseStringsFunction mReleaseFunction = nullptr;
    // The plug-in's own object; opaque here. Never null once constructed.
    void* mHandle = nullptr;
};
