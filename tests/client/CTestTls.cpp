/*
 * Runs the client end of a TLS connection on an already connected socket. The constructor makes a
 * context that trusts one CA file and does a blocking handshake that checks the name "localhost",
 * and only then makes the socket non-blocking. So write() polls and retries, while read() returns
 * -1 when nothing is ready. OpenSSL errors become std::runtime_error through fail().
 */
#include "tests/client/CTestTls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#include <fcntl.h>
#include <poll.h>

namespace
{
[[noreturn]] void fail(const std::string& what)
{
    // Takes the oldest queued error and clears the rest, so a later failure does not report a
    // stale reason.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    throw std::runtime_error("TLS " + what + ": " + (reason ? reason : "failed"));
}
}  // namespace

CTestTls::CTestTls(int fd, const std::string& caFile) : mContext(SSL_CTX_new(TLS_client_method()))
{
    if (!mContext)
        fail("context");
    SSL_CTX_set_verify(mContext, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(mContext, caFile.c_str(), nullptr) != 1)
    {
        // A constructor that throws runs no destructor, so each early exit frees what it has made
        // so far.
        SSL_CTX_free(mContext);
        fail("CA file " + caFile);
    }
    mSsl = SSL_new(mContext);
    SSL_set_fd(mSsl, fd);
    // The first call sends the name as SNI; the second makes certificate verification check it
    // too.
    SSL_set_tlsext_host_name(mSsl, "localhost");
    SSL_set1_host(mSsl, "localhost");
    if (SSL_connect(mSsl) != 1)
    {
        SSL_free(mSsl);
        SSL_CTX_free(mContext);
        fail("handshake");
    }
    // Records without data (the server's session tickets) must not block a read that waits for
    // data under a time-out.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

CTestTls::~CTestTls()
{
    SSL_free(mSsl);
    SSL_CTX_free(mContext);
}

void CTestTls::write(const std::uint8_t* data, std::size_t n)
{
    std::size_t sent = 0;
    while (sent < n)
    {
        std::size_t written = 0;
        if (SSL_write_ex(mSsl, data + sent, n - sent, &written) == 1)
        {
            sent += written;
            continue;
        }
        const int error = SSL_get_error(mSsl, 0);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
            fail("write");
        // Waits up to one second in the direction OpenSSL asks for; whatever poll returns, the
        // loop then tries the write again.
        pollfd wait{SSL_get_fd(mSsl), static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        ::poll(&wait, 1, 1000);
    }
}

long CTestTls::read(std::uint8_t* into, std::size_t n)
{
    std::size_t got = 0;
    if (SSL_read_ex(mSsl, into, n, &got) == 1)
        return static_cast<long>(got);
    const int error = SSL_get_error(mSsl, 0);
    // Clears the queue so that a would-block or closed read leaves no reason behind for a later
    // fail().
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return -1;
    return 0;  // closed, with or without close_notify, or reset
}

bool CTestTls::hasBuffered() const { return SSL_pending(mSsl) > 0; }

std::string CTestTls::peerSubject() const
{
    // The get0 form takes no reference, so nothing is freed here.
    X509* certificate = SSL_get0_peer_certificate(mSsl);
    if (!certificate)
        return {};
    char text[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text);
    return std::string("CN=") + text;
}

std::string CTestTls::peerSerial() const { return serialOf(SSL_get0_peer_certificate(mSsl)); }

std::string CTestTls::serialOf(X509* certificate)
{
    if (!certificate)
        return "none";
    // Goes through a BIGNUM for BN_bn2hex, which gives upper-case hex with no prefix; both are
    // freed once the text is copied.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(serial);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(serial);
    return text;
}

std::string CTestTls::version() const { return SSL_get_version(mSsl); }
