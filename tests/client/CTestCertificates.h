#pragma once

#include <string>

// Self-signed certificates and keys for tests, made with the openssl command in a temporary
// directory of their own that goes with this object. Each pair is an EC (P-256) key and a
// certificate for "localhost" and 127.0.0.1, valid for two days, so that clients that verify
// the name (curl, Python) accept it with the certificate as their CA.
class CTestCertificates
{
public:
    struct Pair
    {
        std::string certificate;  // path of the PEM certificate
        std::string privateKey;   // path of the PEM key
    };

    // Throws std::runtime_error when the directory cannot be made.
    CTestCertificates();
    ~CTestCertificates();
    CTestCertificates(const CTestCertificates&) = delete;
    CTestCertificates& operator=(const CTestCertificates&) = delete;

    // A pair named `name` (files <name>.crt and <name>.key, replaced when they exist) whose
    // subject is CN=<commonName> and whose serial is the hex number given. Throws
    // std::runtime_error when openssl fails.
    Pair make(const std::string& name, const std::string& commonName, const std::string& serialHex);
    // The key of a pair, encrypted with a pass phrase, as <name>.key. Throws std::runtime_error.
    std::string makeEncryptedKey(const std::string& name);
    // Writes a file of this text (for broken PEM files) and returns its path.
    std::string write(const std::string& fileName, const std::string& text);

    const std::string& directory() const { return mDirectory; }

private:
    std::string mDirectory;
};
