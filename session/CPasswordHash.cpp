#include "session/CPasswordHash.h"

#include <cryptopp/misc.h>
#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace
{
// crypt_data is 32 KiB: too large for a thread's stack where hashes are checked, so every call
// gets its own, zeroed as libcrypt wants it, and cleared afterwards (it holds the password).
struct CScratch
{
    CScratch() : mData(std::make_unique<crypt_data>()) {}
    ~CScratch() { explicit_bzero(mData.get(), sizeof(crypt_data)); }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;

    std::unique_ptr<crypt_data> mData;
};

// A password with a NUL would be cut there by libcrypt: the tail would not count.
bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}
}  // namespace

std::string CPasswordHash::make(const std::string& password, const char* prefix, unsigned long count)
{
    if (hasNul(password))
        throw std::runtime_error("the password contains a NUL character");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the system's generator.
    if (!crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting))
        throw std::runtime_error(std::string("cannot make a salt for '") + prefix + "': " + std::strerror(errno));
    CScratch scratch;
    const char* hash = crypt_rn(password.c_str(), setting, scratch.mData.get(), sizeof(crypt_data));
    if (!hash)
        throw std::runtime_error(std::string("cannot hash with '") + setting + "': " + std::strerror(errno));
    return hash;
}

bool CPasswordHash::verify(const std::string& password, const std::string& hash)
{
    CScratch scratch;
    const char* computed = crypt_rn(password.c_str(), hash.c_str(), scratch.mData.get(), sizeof(crypt_data));
    if (!computed || hasNul(password) || hasNul(hash))
        return false;
    // The lengths are the method's, not a secret; the bytes are compared in constant time.
    const std::size_t length = std::strlen(computed);
    return length == hash.size() &&
           CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(computed),
                                     reinterpret_cast<const CryptoPP::byte*>(hash.data()), length);
}
