#pragma once

#include "transport/IByteStream.h"

// The bytes written straight to a non-blocking socket (send without SIGPIPE, an interrupted send
// retried).
//
// Holds the descriptor, not the socket: the connection that owns both keeps the socket open for
// as long as this exists.
class CSocketByteStream final : public IByteStream
{
public:
    explicit CSocketByteStream(int fd) : mFd(fd) {}

    std::size_t write(const std::uint8_t* data, std::size_t n) override;

private:
    int mFd;
};
