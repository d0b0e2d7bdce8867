#pragma once

#include <string>

// crypt(3) hashes through libcrypt: the only place that computes or checks one. Both calls use
// their own crypt_data, so any number of threads may call them at once. Their cost is the
// hash's own (milliseconds to a second for yescrypt or bcrypt by design): never call them on the
// network thread.
class CPasswordHash
{
public:
    // A new hash of the password with a fresh salt from crypt_gensalt for the method prefix
    // ("$y$" yescrypt, "$2b$" bcrypt, "$6$" sha512-crypt, ...); count 0 takes the method's
    // default cost. Throws std::runtime_error when libcrypt refuses the method or the count.
    static std::string make(const std::string& password, const char* prefix = "$y$",
                            unsigned long count = 0);

    // Whether the password hashes to the stored hash. The comparison takes the same time
    // wherever the two differ. A hash that libcrypt cannot use matches nothing. Never throws
    // except std::bad_alloc.
    static bool verify(const std::string& password, const std::string& hash);
};
