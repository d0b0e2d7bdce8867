#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Poco::Util
{
class AbstractConfiguration;
}

// A certificate or key that cannot be used, or an OpenSSL failure. The message names the
// configuration key and the file's path, ready for the operator.
class CTlsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The server's side of TLS: the certificate chain and private key that accepted connections
// present, and the settings every one of them gets (TLS 1.2 and 1.3 with OpenSSL's default
// ciphers; non-blocking; buffers released while a connection is idle; no renegotiation).
//
// The pair is read from two PEM files named by the keys `<prefix>.certificate` (the chain, the
// server's own certificate first) and `<prefix>.privateKey`. Construction and reload() read
// them, check that the key matches the certificate, and throw CTlsError naming the key and the
// path when a file is missing, unreadable, holds no PEM certificate or key (an encrypted key
// counts as none: the server never asks for a pass phrase), or the two do not match.
//
// Renewal: reload() reads the same files again. A pair that loads replaces the current one for
// connections accepted from then on; a connection keeps the pair it was accepted with for its
// whole life (each SSL holds a reference to its own context). A pair that fails leaves the
// current one in place.
//
// Threads: construction on any thread; reload() and describe() on any thread (the control
// thread, on a reload request) while newSession() runs on the network thread: the current pair
// is swapped and taken under a lock held for a pointer copy and a reference count.
class CTlsContext
{
public:
    // Reads `<prefix>.certificate` and `<prefix>.privateKey` (both required) and loads the pair.
    // Throws CTlsError.
    CTlsContext(const Poco::Util::AbstractConfiguration& config, const std::string& prefix);
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    // Reads the files again; see above. Throws CTlsError, keeping the current pair.
    void reload();

    // A server-side TLS object for the accepted, non-blocking socket fd, with the current pair,
    // in the accepting state. The caller owns it (SSL_free). Throws CTlsError when OpenSSL cannot
    // make one.
    SSL* newSession(int fd) const;

    // The current certificate for log lines: "subject <...>, serial <hex>, valid until <date>".
    std::string describe() const;

    // The reason of OpenSSL's latest error on this thread ("wrong version number"), the error
    // queue emptied.
    static std::string lastError();

    const std::string& certificatePath() const { return mCertificatePath; }
    const std::string& privateKeyPath() const { return mPrivateKeyPath; }

private:
    using CContextPtr = std::shared_ptr<SSL_CTX>;

    // A new context with the pair from the files. Throws CTlsError.
    CContextPtr load() const;
    CContextPtr current() const;

    std::string mCertificateKey;
    std::string mCertificatePath;
    std::string mPrivateKeyKey;
    std::string mPrivateKeyPath;
    mutable std::mutex mMutex;
    CContextPtr mContext;  // guarded by mMutex; never null
};
