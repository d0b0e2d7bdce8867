#pragma once

#include "transport/IByteStream.h"

// The bytes read from and written straight to a non-blocking socket (recv; send without SIGPIPE;
// an interrupted call retried).
//
// Holds the descriptor, not the socket: the connection that owns both keeps the socket open for
// as long as this exists.
class CSocketByteStream final : public IByteStream
{
public:
    explicit CSocketByteStream(int fd) : mFd(fd) {}

    long read(std::uint8_t* into, std::size_t n) override;
    std::size_t write(const std::uint8_t* data, std::size_t n) override;
    bool hasBuffered() const override { return false; }
    void shutdown() noexcept override {}
    std::string describe() const override { return {}; }

    // Throws the socket library's exception for this error code, with the text its own calls
    // would give.
    [[noreturn]] static void raise(int error);

private:
    int mFd;
};
