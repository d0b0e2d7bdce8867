#include "transport/CTlsStream.h"

#include "transport/CSocketByteStream.h"
#include "transport/CTlsContext.h"

#include <Poco/Exception.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

CTlsStream::~CTlsStream() { SSL_free(mSsl); }

void CTlsStream::raise(int sslError)
{
    if (sslError == SSL_ERROR_SYSCALL)
    {
        const int error = errno;
        ERR_clear_error();
        // An end of file inside a record counts as a reset: the peer went away mid-stream.
        CSocketByteStream::raise(error != 0 ? error : ECONNRESET);
    }
    throw Poco::IOException("TLS: " + CTlsContext::lastError());
}

long CTlsStream::read(std::uint8_t* into, std::size_t n)
{
    std::size_t got = 0;
    if (SSL_read_ex(mSsl, into, n, &got) == 1)
        return static_cast<long>(got);
    const int error = SSL_get_error(mSsl, 0);
    switch (error)
    {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;  // close_notify, or a close without it (SSL_OP_IGNORE_UNEXPECTED_EOF)
    default:
        raise(error);
    }
}

std::size_t CTlsStream::write(const std::uint8_t* data, std::size_t n)
{
    std::size_t sent = 0;
    if (SSL_write_ex(mSsl, data, n, &sent) == 1)
        return sent;
    const int error = SSL_get_error(mSsl, 0);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
        return 0;
    raise(error);
}

bool CTlsStream::hasBuffered() const { return SSL_has_pending(mSsl) == 1; }

void CTlsStream::shutdown() noexcept
{
    // One try: the alert goes if the socket takes it; the peer's answer is not waited for.
    if (SSL_is_init_finished(mSsl))
        SSL_shutdown(mSsl);
    ERR_clear_error();
}

std::string CTlsStream::describe() const
{
    return std::string(SSL_get_version(mSsl)) + ", " + SSL_get_cipher_name(mSsl);
}
