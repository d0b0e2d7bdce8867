// zandrel-bare-relay: the floor the comparison measures this server against. One epoll loop
// passes every native frame a client sends to every client, the sender included, as it is: no
// login, no cipher, no state. Frames are cut at their end (00 00), so that only whole frames are
// relayed; the frames of one loop pass are queued for every client, and each client gets them in
// one send per pass. A client that holds more than kMaxQueued unsent bytes is cut off.
//
//   zandrel-bare-relay [--port N]      (default 0: the system chooses)
//
// Listens on 127.0.0.1 only, prints "listening on port N" once it accepts connections, and runs
// until it is signalled.

#include "bench/CFrameCutter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kMaxQueued = 64 << 20;

struct Peer
{
    Bytes in;   // the unfinished frame
    Bytes out;  // frames the socket has not taken yet
    bool watchesOut = false;
};

void watch(int epoll, int op, int fd, std::uint32_t events)
{
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(epoll, op, fd, &e);
}
}  // namespace

int main(int argc, char** argv)
{
    const int port = argc == 3 && std::strcmp(argv[1], "--port") == 0 ? std::atoi(argv[2]) : 0;
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, SOMAXCONN) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("zandrel-bare-relay: cannot listen");
        return 1;
    }
    std::printf("listening on port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    watch(epoll, EPOLL_CTL_ADD, listener, EPOLLIN);
    std::map<int, Peer> peers;
    Bytes pass;  // the frames received in this pass, for everyone
    Bytes buffer(kReadSize);
    epoll_event events[256];
    for (;;)
    {
        const int n = ::epoll_wait(epoll, events, 256, -1);
        pass.clear();
        for (int i = 0; i < n; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == listener)
            {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                {
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    watch(epoll, EPOLL_CTL_ADD, c, EPOLLIN);
                    peers[c];
                }
                continue;
            }
            const auto peer = peers.find(fd);
            if (peer == peers.end() || !(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0)
            {
                ::close(fd);
                peers.erase(peer);
                continue;
            }
            Bytes& in = peer->second.in;
            in.insert(in.end(), buffer.data(), buffer.data() + got);
            const std::size_t used = CFrameCutter::cut(in.data(), in.size(), [&pass](const std::uint8_t* frame, std::size_t size) {
                pass.insert(pass.end(), frame, frame + size + 2);  // with its frame end
            });
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        }
        // One send per client and pass: this pass's frames behind what it still holds, and
        // straight from the pass when it holds nothing.
        for (auto it = peers.begin(); it != peers.end();)
        {
            Peer& p = it->second;
            const bool direct = p.out.empty();
            const Bytes& from = direct ? pass : p.out;
            if (!direct)
                p.out.insert(p.out.end(), pass.begin(), pass.end());
            ssize_t sent = from.empty() ? 0 : ::send(it->first, from.data(), from.size(), MSG_NOSIGNAL);
            const bool failed = sent < 0 && errno != EAGAIN && errno != EINTR;
            sent = std::max<ssize_t>(0, sent);
            if (direct)
                p.out.assign(pass.begin() + sent, pass.end());
            else
                p.out.erase(p.out.begin(), p.out.begin() + sent);
            if (failed || p.out.size() > kMaxQueued)
            {
                ::close(it->first);
                it = peers.erase(it);
                continue;
            }
            if (p.watchesOut != !p.out.empty())
            {
                p.watchesOut = !p.out.empty();
                watch(epoll, EPOLL_CTL_MOD, it->first, EPOLLIN | (p.watchesOut ? EPOLLOUT : 0u));
            }
            ++it;
        }
    }
}
