#pragma once

#include "transport/IByteStream.h"

typedef struct ssl_st SSL;

// A connection's bytes through TLS, once the handshake is done (CTlsHandshake): records read
// and written by OpenSSL on the non-blocking socket the SSL object was given.
//
// Owns the SSL object (and through it a reference to the certificate pair the connection was
// accepted with); frees it when destroyed. A record that needs the socket the other way round
// (a key update while reading, say) makes the call report that nothing moved now; the next
// notice of the reactor tries again. Network thread only.
class CTlsStream final : public IByteStream
{
public:
    explicit CTlsStream(SSL* ssl) : mSsl(ssl) {}
    ~CTlsStream() override;
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;

    long read(std::uint8_t* into, std::size_t n) override;
    std::size_t write(const std::uint8_t* data, std::size_t n) override;
    bool hasBuffered() const override;
    void shutdown() noexcept override;
    std::string describe() const override;

    // Throws the exception for a failed SSL call: the socket library's for a socket error,
    // Poco::IOException with OpenSSL's reason for a TLS failure.
    [[noreturn]] static void raise(int sslError);

private:
    SSL* mSsl;
};
