#include "session/CPlugInAuthenticator.h"

#include "core/CLogger.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#ifdef __ELF__
#include <dlfcn.h>
#endif

namespace
{

const char* const kApplicationDirKey = "application.dir";
const char* const kPathKey = "path";
const char* const kDataKeys = "Data.";

// Plug-in log levels 0 to 7, from the least to the most severe.
const Poco::Message::Priority kLevelPriorities[] = {
    Poco::Message::PRIO_TRACE,   Poco::Message::PRIO_DEBUG,    Poco::Message::PRIO_INFORMATION,
    Poco::Message::PRIO_NOTICE,  Poco::Message::PRIO_WARNING,  Poco::Message::PRIO_ERROR,
    Poco::Message::PRIO_CRITICAL, Poco::Message::PRIO_FATAL,
};

// The configured path taken as relative to the application directory: its directory parts
// follow that directory (a ".." steps up from it, as in any relative path) and its file name
// stays the file name. A leading separator does not make it absolute.
Poco::Path libraryPath(const std::string& applicationDir, const std::string& configured)
{
    Poco::Path path(applicationDir);
    path.makeDirectory();
    const Poco::Path relative(configured);
    for (int i = 0; i < relative.depth(); ++i)
        path.pushDirectory(relative[i]);
    path.setFileName(relative.getFileName());
    return path;
}

// Finds an export by its decorated name ("_Authenticate@28"). ELF linkers cannot put an "@"
// into a symbol name: they read "name@N" as the symbol "name" of version "N", which is how a
// plug-in built there carries the decorated name, so that is looked for too.
void* findExport(Poco::SharedLibrary& library, const char* decoratedName)
{
    if (library.hasSymbol(decoratedName))
        return library.getSymbol(decoratedName);
#ifdef __ELF__
    const std::string name(decoratedName);
    const std::string::size_type at = name.find('@');
    if (at == std::string::npos)
        throw Poco::NotFoundException(decoratedName);
    // A second reference to the library already loaded, as the framework does not give its
    // handle to dlvsym.
    if (void* handle = dlopen(library.getPath().c_str(), RTLD_LAZY | RTLD_NOLOAD))
    {
        void* symbol = dlvsym(handle, name.substr(0, at).c_str(), name.substr(at + 1).c_str());
        dlclose(handle);
        if (symbol)
            return symbol;
    }
#endif
    throw Poco::NotFoundException(decoratedName);
}

template <class Function>
Function findFunction(Poco::SharedLibrary& library, const char* decoratedName)
{
    return reinterpret_cast<Function>(findExport(library, decoratedName));
}

std::int32_t ZANDREL_PLUGIN_CALL configCallback(void* context, const char* key, char* buffer,
                                                std::int32_t size)
{
    return static_cast<CPlugInAuthenticator*>(context)->getConfigValue(key, buffer, size);
}

void ZANDREL_PLUGIN_CALL logCallback(void* context, std::int32_t level, const char* message)
{
    // Nothing may unwind into the plug-in's frames, which need not know exceptions: a line
    // that the log channel fails to write is lost.
    try
    {
        static_cast<CPlugInAuthenticator*>(context)->log(level, message);
    }
    catch (...)
    {
    }
}

// Hands an accepted login's strings back to the plug-in when it leaves scope.
class CReleaseStrings
{
public:
    CReleaseStrings(ZandrelReleaseStringsFunction release, void* handle, const char* userName,
                    const char* avatarUrl)
        : mRelease(release), mHandle(handle), mUserName(userName), mAvatarUrl(avatarUrl)
    {
    }
    ~CReleaseStrings() { mRelease(mHandle, mUserName, mAvatarUrl); }
    CReleaseStrings(const CReleaseStrings&) = delete;
    CReleaseStrings& operator=(const CReleaseStrings&) = delete;

private:
    ZandrelReleaseStringsFunction mRelease;
    void* mHandle;
    const char* mUserName;
    const char* mAvatarUrl;
};

}  // namespace

CPlugInAuthenticator::CPlugInAuthenticator(IServerApplication& application,
                                           Poco::Util::LayeredConfiguration& config,
                                           const std::string& configPrefix)
    : CAuthenticator(application, config, configPrefix)
{
    const std::string applicationDir = config.getString(kApplicationDirKey);
    const std::string configured = config.getString(getConfigPrefix() + kPathKey);
    const std::string path = libraryPath(applicationDir, configured).toString();
    getLogger().information(
        CLogger::format("Zandrel Server:     Loading module \"%s\".", path.c_str()));

    // Bound locally: the plug-in's own symbols stay out of the server's lookup scope.
    mLibrary.load(path, Poco::SharedLibrary::SHLIB_LOCAL);
    try
    {
        mCreateFunction = findFunction<ZandrelCreateAuthenticatorFunction>(
            mLibrary, ZANDREL_CREATE_AUTHENTICATOR_EXPORT);
        mDestroyFunction = findFunction<ZandrelDestroyAuthenticatorFunction>(
            mLibrary, ZANDREL_DESTROY_AUTHENTICATOR_EXPORT);
        mAuthenticateFunction =
            findFunction<ZandrelAuthenticateFunction>(mLibrary, ZANDREL_AUTHENTICATE_EXPORT);
        mReleaseFunction =
            findFunction<ZandrelReleaseStringsFunction>(mLibrary, ZANDREL_RELEASE_STRINGS_EXPORT);

        mHandle = mCreateFunction(this, &configCallback, &logCallback);
        if (!mHandle)
            throw std::runtime_error("Authenticator Plugin could not initialize.");
    }
    catch (...)
    {
        // A plug-in that did not start has no handle to stop, and nothing of it stays loaded.
        mLibrary.unload();
        throw;
    }
}

CPlugInAuthenticator::~CPlugInAuthenticator()
{
    // The plug-in may still log or read its configuration while it stops.
    mDestroyFunction(mHandle);
    mLibrary.unload();
}

void CPlugInAuthenticator::authenticate(const std::string& user, const std::string& password,
                                        const std::string& loginData, bool& accepted,
                                        std::string& userName, std::string& avatarUrl)
{
    const char* returnedName = nullptr;
    const char* returnedAvatarUrl = nullptr;
    // A byte of its own: the plug-in may store any non-zero value, which is no valid bool.
    ZandrelPlugInBool flag = accepted ? 1 : 0;
    mAuthenticateFunction(mHandle, user.c_str(), password.c_str(), loginData.c_str(), &flag,
                          &returnedName, &returnedAvatarUrl);
    accepted = flag != 0;
    if (!accepted)
        return;

    // Released exactly once, after the copies or when one of them fails.
    const CReleaseStrings release(mReleaseFunction, mHandle, returnedName, returnedAvatarUrl);
    userName = returnedName ? returnedName : "";
    avatarUrl = returnedAvatarUrl ? returnedAvatarUrl : "";
}

std::int32_t CPlugInAuthenticator::getConfigValue(const char* key, char* buffer,
                                                  std::int32_t size)
{
    if (!key)
        return -1;
    // Several authentication threads may ask at once; with one, the lock is never contended.
    std::lock_guard<std::mutex> lock(mCacheMutex);
    try
    {
        if (!mCacheValid || mCachedKey != key)
        {
            std::string newKey(key);
            std::string value;
            try
            {
                value = getConfig().getString(getConfigPrefix() + kDataKeys + key);
            }
            catch (const Poco::NotFoundException&)
            {
                mCacheValid = false;
                return -1;
            }
            // Swapped in only when both are complete, so a failure leaves the cache as it was.
            mCachedKey.swap(newKey);
            mCachedValue.swap(value);
            mCacheValid = true;
        }
    }
    catch (...)
    {
        return -1;
    }

    const std::size_t length = mCachedValue.size();
    // The length must fit the plug-in's 32-bit result.
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return -1;
    if (buffer && size >= 1)
        copyBounded(buffer, mCachedValue.c_str(), static_cast<std::size_t>(size), length);
    return static_cast<std::int32_t>(length);
}

void CPlugInAuthenticator::log(std::int32_t level, const char* message)
{
    if (!message)
        return;
    const std::int32_t last = static_cast<std::int32_t>(std::size(kLevelPriorities)) - 1;
    getLogger().log(message, kLevelPriorities[std::clamp(level, 0, last)]);
}

void CPlugInAuthenticator::copyBounded(char* destination, const char* source, std::size_t size,
                                       std::size_t length)
{
    if (length + 1 <= size)
    {
        std::memcpy(destination, source, length + 1);
    }
    else
    {
        std::memcpy(destination, source, size - 1);
        destination[size - 1] = '\0';
    }
}
