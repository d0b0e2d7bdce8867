#include "transport/CSocketByteStream.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>

#include <cerrno>

#include <sys/socket.h>

namespace
{
// A peer that has gone must not kill the process with SIGPIPE; errors arrive as exceptions.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// The socket library's exception for an error code, with the texts its own calls would give.
class CSocketError : public Poco::Net::SocketImpl
{
public:
    [[noreturn]] static void raise(int code)
    {
        error(code);
        throw Poco::IOException(code);  // not reached: error() throws for every code
    }
};
}  // namespace

void CSocketByteStream::raise(int error) { CSocketError::raise(error); }

long CSocketByteStream::read(std::uint8_t* into, std::size_t n)
{
    for (;;)
    {
        const ssize_t got = ::recv(mFd, into, n, 0);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        raise(errno);
    }
}

std::size_t CSocketByteStream::write(const std::uint8_t* data, std::size_t n)
{
    std::size_t sent = 0;
    while (sent < n)
    {
        const ssize_t r = ::send(mFd, data + sent, n - sent, kSendFlags);
        if (r > 0)
        {
            sent += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            const int error = errno;
            if (sent != 0)
                return sent;  // the error comes again with the next write, when the rest is tried
            CSocketError::raise(error);
        }
        break;  // the socket takes no more now
    }
    return sent;
}
