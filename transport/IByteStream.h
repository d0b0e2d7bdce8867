#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The bytes of one connection's socket, as one stream: a plain socket, or TLS laid over one. The
// connection reads and its output writes through these calls alone, so whatever carries the
// bytes can be swapped without the framing or the output noticing.
//
// Every call is non-blocking. A stream never owns the socket's descriptor: the connection's
// socket closes it. Owned by its connection; network thread only.
class IByteStream
{
public:
    virtual ~IByteStream() = default;

    // Reads at most n bytes (n > 0) into `into`: how many (> 0); 0 when the peer has closed the
    // stream; -1 when nothing can be read now. Throws the socket library's exception for a socket
    // error, and Poco::IOException for a TLS failure.
    virtual long read(std::uint8_t* into, std::size_t n) = 0;
    // Writes as much of the n bytes as the stream takes now, without waiting: returns how many
    // it took, 0 when it would block. Throws as read() does; the bytes not taken are the
    // caller's again then.
    virtual std::size_t write(const std::uint8_t* data, std::size_t n) = 0;
    // Whether read() has bytes without the socket becoming readable again (TLS records taken
    // from the socket and not all handed out yet): the reactor would not report them.
    virtual bool hasBuffered() const = 0;
    // Tells the peer that nothing more comes (TLS: close_notify), as far as the socket takes it
    // now, without waiting. Never throws.
    virtual void shutdown() noexcept = 0;
    // How the stream is protected, for a log line ("TLSv1.3, TLS_AES_256_GCM_SHA384"); empty for
    // a plain socket.
    virtual std::string describe() const = 0;
};
