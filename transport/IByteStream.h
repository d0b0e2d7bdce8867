#pragma once

#include <cstddef>
#include <cstdint>

// The bytes a connection writes, as one stream: a plain socket, or a secure channel laid over
// one. A connection's output reaches its peer through this call alone, so whatever carries the
// bytes can be swapped without the framing or the output noticing.
//
// Owned by its connection; network thread only.
class IByteStream
{
public:
    virtual ~IByteStream() = default;

    // Writes as much of the n bytes as the stream takes now, without waiting: returns how many
    // it took, 0 when it would block. Throws the socket library's exception for an error; the
    // bytes not taken are the caller's again then.
    virtual std::size_t write(const std::uint8_t* data, std::size_t n) = 0;
};
