#include "transport/CTlsContext.h"

#include <Poco/Util/AbstractConfiguration.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
// The system's word for a file that cannot be opened, so that "missing" and "unreadable" are
// told apart before OpenSSL reports either as a parse failure.
void checkReadable(const std::string& key, const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw CTlsError(key + ": cannot read \"" + path + "\": " + std::strerror(errno));
    std::fclose(file);
}

// Never a prompt for a pass phrase on the server's terminal: an encrypted key fails to load.
int noPassPhrase(char*, int, int, void*) { return 0; }

std::string requiredPath(const Poco::Util::AbstractConfiguration& config, const std::string& key)
{
    const std::string path = config.getString(key, "");
    if (path.empty())
        throw CTlsError(key + ": a PEM file is required when TLS is on");
    return path;
}

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
}  // namespace

std::string CTlsContext::lastError()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
    return reason ? reason : "unknown error";
}

CTlsContext::CTlsContext(const Poco::Util::AbstractConfiguration& config, const std::string& prefix)
    : mCertificateKey(prefix + ".certificate"), mCertificatePath(requiredPath(config, mCertificateKey)),
      mPrivateKeyKey(prefix + ".privateKey"), mPrivateKeyPath(requiredPath(config, mPrivateKeyKey)),
      mContext(load())
{
}

CTlsContext::~CTlsContext() = default;

CTlsContext::CContextPtr CTlsContext::load() const
{
    ERR_clear_error();
    checkReadable(mCertificateKey, mCertificatePath);
    checkReadable(mPrivateKeyKey, mPrivateKeyPath);

    CContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        throw CTlsError("Cannot set up TLS: " + lastError());
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Renegotiation lets a client make the server redo costly handshakes on one connection; a
    // peer that closes without close_notify is a client that left, as on the plain port.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Output goes from the connection's queue, which may move between tries and is sent as far
    // as the socket takes it; idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
                              | SSL_MODE_RELEASE_BUFFERS);
    // Resumption works through tickets, which the server does not keep: no cache that grows
    // with every client ever served.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    if (SSL_CTX_use_certificate_chain_file(ctx, mCertificatePath.c_str()) != 1)
        throw CTlsError(mCertificateKey + ": \"" + mCertificatePath + "\" holds no usable PEM certificate: "
                        + lastError());
    // Read apart from its use, so that a key that does not fit is told from one that is no key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
    if (std::FILE* file = std::fopen(mPrivateKeyPath.c_str(), "rb"))
    {
        key.reset(PEM_read_PrivateKey(file, nullptr, noPassPhrase, nullptr));
        std::fclose(file);
    }
    if (!key)
        throw CTlsError(mPrivateKeyKey + ": \"" + mPrivateKeyPath
                        + "\" holds no usable PEM private key (an encrypted key is not supported): " + lastError());
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw CTlsError(mPrivateKeyKey + ": the key in \"" + mPrivateKeyPath
                        + "\" does not match the certificate in \"" + mCertificatePath + "\" ("
                        + mCertificateKey + ")");
    return context;
}

void CTlsContext::reload()
{
    CContextPtr fresh = load();
    std::lock_guard<std::mutex> lock(mMutex);
    mContext.swap(fresh);
    // The old context goes when the last connection accepted with it has ended.
}

CTlsContext::CContextPtr CTlsContext::current() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mContext;
}

SSL* CTlsContext::newSession(int fd) const
{
    const CContextPtr context = current();
    SSL* ssl = SSL_new(context.get());  // holds a reference to the context of its own
    if (!ssl)
        throw CTlsError("Cannot set up TLS for a connection: " + lastError());
    if (SSL_set_fd(ssl, fd) != 1)
    {
        SSL_free(ssl);
        throw CTlsError("Cannot set up TLS for a connection: " + lastError());
    }
    SSL_set_accept_state(ssl);
    return ssl;
}

std::string CTlsContext::describe() const
{
    const CContextPtr context = current();
    X509* certificate = SSL_CTX_get0_certificate(context.get());
    if (!certificate)
        return "no certificate";
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio)
        return "a certificate";
    BIO_puts(bio.get(), "subject ");
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    BIO_puts(bio.get(), ", serial ");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr), BN_free);
    if (serial)
    {
        char* hex = BN_bn2hex(serial.get());
        if (hex)
        {
            BIO_puts(bio.get(), hex);
            OPENSSL_free(hex);
        }
    }
    BIO_puts(bio.get(), ", valid until ");
    ASN1_TIME_print(bio.get(), X509_get0_notAfter(certificate));
    return bioText(bio.get());
}
