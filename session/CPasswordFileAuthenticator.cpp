/*
 * Serves logins from a password file. The constructor reads it into an immutable table of user
 * hashes, authenticate checks passwords against that table, and reload builds a new table and
 * swaps it in. Each caller copies the shared pointer under the mutex and works after releasing it,
 * so a check that overlaps a swap finishes on the table it started with.
 */
#include "session/CPasswordFileAuthenticator.h"

#include "core/CLogger.h"
#include "session/CPasswordFile.h"
#include "session/CPasswordHash.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <stdexcept>

CPasswordFileAuthenticator::CPasswordFileAuthenticator(IServerApplication& application,
                                                       Poco::Util::LayeredConfiguration& config,
                                                       const std::string& configPrefix)
    : CAuthenticator(application, config, configPrefix)
{
    const std::string key = getConfigPrefix() + "passwordFile";
    mPath = config.getString(key, "");
    // The empty default means a missing key and an empty value both end here.
    if (mPath.empty())
        throw std::runtime_error(key + " is not set: it must name the password file.");
    try
    {
        mUsers = load();
    }
    catch (const std::exception& e)
    {
        // load's message gives only the reason; the key and the path are added here.
        throw std::runtime_error(key + ": cannot use the password file '" + mPath + "': " + e.what());
    }
}

CPasswordFileAuthenticator::~CPasswordFileAuthenticator() = default;

std::shared_ptr<const CPasswordFileAuthenticator::CUsers> CPasswordFileAuthenticator::load() const
{
    auto users = std::make_shared<CUsers>();
    users->mHashes = CPasswordFile::read(mPath).users();
    // begin() is valid because users() throws on an empty map; the decoy is the hash of the first
    // user in name order.
    users->mDecoy = users->mHashes.begin()->second;
    return users;
}

std::shared_ptr<const CPasswordFileAuthenticator::CUsers> CPasswordFileAuthenticator::current() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mUsers;
}

void CPasswordFileAuthenticator::authenticate(const std::string& user, const std::string& password,
                                              const std::string& /*loginData*/, bool& accepted,
                                              std::string& userName, std::string& avatarUrl)
{
    accepted = false;
    const std::shared_ptr<const CUsers> users = current();
    // A name with ':' can be in no file; it is looked up anyway and simply not found.
    const auto it = users->mHashes.find(user);
    if (it == users->mHashes.end())
    {
        // The result is discarded: the hash runs only so the answer takes as long as for a known
        // user.
        CPasswordHash::verify(password, users->mDecoy);
        return;
    }
    if (!CPasswordHash::verify(password, it->second))
        return;
    accepted = true;
    // The accepted name is the one the client sent, which is also the file's key.
    userName = user;
    avatarUrl.clear();
}

void CPasswordFileAuthenticator::reload(CLogger& log)
{
    try
    {
        std::shared_ptr<const CUsers> users = load();
        // Read before the swap, after which users holds the old table.
        const std::size_t count = users->mHashes.size();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mUsers.swap(users);
        }
        // The old table goes here, outside the lock, unless a check still holds it.
        users.reset();
        log.information(CLogger::format("Zandrel Server: Password file '%s' read again: %zu users.",
                                        mPath.c_str(), count));
    }
    catch (const std::exception& e)
    {
        log.warning(CLogger::format("Zandrel Server: Cannot read the password file '%s' again, the users read "
                                    "before stay: %s",
                                    mPath.c_str(), e.what()));
    }
}
