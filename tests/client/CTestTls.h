#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

// The client's side of TLS for a test client's blocking socket: a handshake that verifies the
// server's certificate against one CA file (the test's self-signed certificate) and the name
// "localhost", then reads and writes of application data. Errors throw std::runtime_error with
// OpenSSL's reason. One thread; not copyable.
class CTestTls
{
public:
    // Handshakes on the connected socket fd. Throws std::runtime_error when it fails.
    CTestTls(int fd, const std::string& caFile);
    ~CTestTls();
    CTestTls(const CTestTls&) = delete;
    CTestTls& operator=(const CTestTls&) = delete;

    // All of the bytes, or a throw.
    void write(const std::uint8_t* data, std::size_t n);
    // Up to n bytes; 0 when the server has closed the connection; -1 when no data is there now
    // (the socket is non-blocking once the handshake is done).
    long read(std::uint8_t* into, std::size_t n);
    // Whether decrypted bytes wait, so that a poll of the socket would not show them.
    bool hasBuffered() const;
    // The server certificate's subject ("CN=alpha") and serial (hex), and the protocol version.
    std::string peerSubject() const;
    std::string peerSerial() const;
    std::string version() const;

    // A certificate's serial as hex ("5EED01"); "none" without one.
    static std::string serialOf(X509* certificate);

private:
    SSL_CTX* mContext;
    SSL* mSsl = nullptr;
};
