#pragma once

#include "session/CAuthenticator.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The authenticator for a server open to others: users and their crypt(3) hashes in a password
// file (CPasswordFile; written with the zandrel-passwd tool).
//
// Key, below the prefix given to the constructor ("Zandrel.authenticator."):
//   "passwordFile"   the file's path. Required.
//
// A login is accepted when the user is in the file and the password matches the user's hash
// (CPasswordHash); it is then shown under its own name, with an empty avatar URL. An unknown
// user, a wrong password and a name with ':' are refused alike, and an unknown user costs the
// same hash computation as a known one, so that the time of the answer does not tell which
// users exist. The third login string is ignored.
//
// Construction reads the file and throws std::runtime_error naming the key and the path when the
// key is missing, or the file cannot be read or holds a malformed line or no user at all.
// reload reads it again: the new users replace the old ones at once (clients already logged in
// stay); a file that cannot be used leaves the users read before, with a warning naming it.
//
// Threads: authenticate may run on any thread, also on several at once and while reload runs on
// another: the users are an immutable table swapped whole under a mutex, and the hash is
// computed outside it.
class CPasswordFileAuthenticator : public CAuthenticator
{
public:
    CPasswordFileAuthenticator(IServerApplication& application,
                               Poco::Util::LayeredConfiguration& config,
                               const std::string& configPrefix);
    ~CPasswordFileAuthenticator() override;

    void authenticate(const std::string& user, const std::string& password,
                      const std::string& loginData, bool& accepted, std::string& userName,
                      std::string& avatarUrl) override;

    void reload(CLogger& log) override;

private:
    struct CUsers
    {
        std::map<std::string, std::string> mHashes;
        // A real hash of the file that an unknown user's password is checked against, in vain.
        std::string mDecoy;
    };

    // Reads and checks the file. Throws std::runtime_error with the reason (not the path).
    std::shared_ptr<const CUsers> load() const;
    std::shared_ptr<const CUsers> current() const;

    std::string mPath;
    mutable std::mutex mMutex;
    std::shared_ptr<const CUsers> mUsers;  // guarded by mMutex; never null once constructed
};
