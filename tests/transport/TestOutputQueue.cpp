// The output queue on a socket pair: what it sends, in which order, what it counts against its
// bound, and what storage it keeps.

#include "transport/COutputQueue.h"
#include "transport/CSocketByteStream.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// A connected pair of stream sockets; the queue writes to `out`, the test reads from `in`.
class SocketPair
{
public:
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        out = fds[0];
        in = fds[1];
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
        const int small = 4096;
        ::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        stream = CSocketByteStream(out);
    }
    ~SocketPair()
    {
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
    }
    // Everything the reading side has now.
    Bytes drain()
    {
        Bytes got;
        std::uint8_t buffer[65536];
        for (;;)
        {
            const ssize_t n = ::recv(in, buffer, sizeof buffer, 0);
            if (n <= 0)
                return got;
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    void closeReader()
    {
        ::close(in);
        in = -1;
    }

    int out = -1;
    int in = -1;
    CSocketByteStream stream{-1};  // writes to out
};

Bytes counting(std::size_t n, std::uint8_t first = 0)
{
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(OutputQueue, PartialWritesKeepTheRestInOrderUntilTheSocketTakesIt)
{
    SocketPair pair;
    COutputQueue queue(std::size_t(1) << 20);
    const Bytes first = counting(300000, 1);
    queue.append(first.data(), first.size());
    // A frame written straight into the queue's room, as the frame writer does.
    const Bytes second = counting(5000, 7);
    std::memcpy(queue.reserve(second.size() + 100), second.data(), second.size());
    queue.commit(second.size());

    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    Bytes got;
    std::size_t sends = 0;
    while (!queue.empty() && sends < 10000)
    {
        const std::size_t before = queue.pending();
        const std::size_t sent = queue.flush(pair.stream);
        EXPECT_EQ(queue.pending(), before - sent);
        const Bytes read = pair.drain();
        got.insert(got.end(), read.begin(), read.end());
        // Appending while bytes wait moves or grows storage without touching their order.
        if (sends == 3)
        {
            const Bytes more = counting(70000, 3);
            queue.append(more.data(), more.size());
            expected.insert(expected.end(), more.begin(), more.end());
        }
        ++sends;
    }
    EXPECT_GT(sends, 4u) << "the socket took everything at once: no partial write was tested";
    const Bytes rest = pair.drain();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(queue.flush(pair.stream), 0u);  // nothing left is nothing sent
}

TEST(OutputQueue, CountsOnlyCountedBytesAgainstItsBound)
{
    SocketPair pair;
    COutputQueue queue(1000);
    const Bytes bytes = counting(600);
    EXPECT_TRUE(queue.fits(1000));
    EXPECT_FALSE(queue.fits(1001));
    EXPECT_FALSE(queue.fits(1, 1000));  // what the connection holds elsewhere counts too

    // counted 200, uncounted 600, counted 300: only 500 count.
    queue.append(bytes.data(), 200);
    queue.append(bytes.data(), 600, false);
    queue.append(bytes.data(), 300);
    EXPECT_EQ(queue.pending(), 1100u);
    EXPECT_EQ(queue.counted(), 500u);
    EXPECT_TRUE(queue.fits(500));
    EXPECT_FALSE(queue.fits(501));

    // The counts stay right as the spans leave in part: at every cut, the counted bytes still
    // pending are the counted bytes behind the cut.
    const std::size_t k = 100;  // large enough for many partial sends
    const Bytes large = counting(600 * k);
    COutputQueue cut(1000 * k);
    cut.append(large.data(), 200 * k);
    cut.append(large.data(), 600 * k, false);
    cut.append(large.data(), 300 * k);
    std::size_t sentSoFar = 0;
    std::size_t sends = 0;
    while (!cut.empty())
    {
        sentSoFar += cut.flush(pair.stream);
        ++sends;
        const std::size_t countedLeft = (sentSoFar < 200 * k ? 200 * k - sentSoFar : 0)
                                        + (sentSoFar < 800 * k ? 300 * k : 1100 * k - sentSoFar);
        ASSERT_EQ(cut.counted(), countedLeft) << "after " << sentSoFar << " bytes";
        pair.drain();
    }
    EXPECT_GT(sends, 3u);
    EXPECT_EQ(cut.counted(), 0u);
}

TEST(OutputQueue, KeepsStorageWhileBusyAndFreesItAfterAQuietPass)
{
    SocketPair pair;
    COutputQueue queue(std::size_t(1) << 20);
    const Bytes burst = counting(8 * COutputQueue::kKeptRoom);

    // A busy connection: every pass appends and sends; storage stays between passes.
    for (int pass = 0; pass < 3; ++pass)
    {
        queue.append(burst.data(), burst.size());
        while (!queue.empty())
        {
            queue.flush(pair.stream);
            pair.drain();
        }
        const std::size_t capacity = queue.capacity();
        EXPECT_GE(capacity, burst.size());
        EXPECT_TRUE(queue.endPass()) << "pass " << pass;  // may be freed after a quiet pass
        EXPECT_EQ(queue.capacity(), capacity);
    }
    // A pass that needs far less than the storage shrinks it to twice its need.
    const std::size_t before = queue.capacity();
    queue.append(burst.data(), 5000);
    queue.flush(pair.stream);
    pair.drain();
    ASSERT_TRUE(queue.empty());
    ASSERT_LT(5000u, before / 4);
    EXPECT_TRUE(queue.endPass());
    EXPECT_EQ(queue.capacity(), 10000u);
    // A pass with neither appending nor sending frees it.
    EXPECT_FALSE(queue.endPass());
    EXPECT_EQ(queue.capacity(), 0u);

    // Storage within kKeptRoom is kept, quiet or not, and needs no later pass end.
    const Bytes small = counting(100);
    queue.append(small.data(), small.size());
    queue.flush(pair.stream);
    EXPECT_FALSE(queue.endPass());
    EXPECT_FALSE(queue.endPass());
    EXPECT_GT(queue.capacity(), 0u);
    EXPECT_LE(queue.capacity(), COutputQueue::kKeptRoom);

    // Bytes still pending are never freed.
    queue.append(burst.data(), burst.size());
    queue.append(burst.data(), burst.size());
    queue.flush(pair.stream);
    ASSERT_FALSE(queue.empty());
    EXPECT_FALSE(queue.endPass());
    EXPECT_FALSE(queue.endPass());
    pair.drain();
    while (!queue.empty())
    {
        queue.flush(pair.stream);
        pair.drain();
    }
}

TEST(OutputQueue, AFailedSendThrowsAndKeepsTheBytes)
{
    SocketPair pair;
    COutputQueue queue(std::size_t(1) << 20);
    const Bytes bytes = counting(1000);
    queue.append(bytes.data(), bytes.size());
    pair.closeReader();
    EXPECT_THROW(queue.flush(pair.stream), Poco::Exception);
    EXPECT_EQ(queue.pending(), bytes.size());
    EXPECT_THROW(queue.flush(pair.stream), Poco::Exception);  // and again, with nothing lost in between
}
}  // namespace

namespace
{
long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Queues of one thread that grow past the mapped size one after another, as a storm's or a busy
// relay's do: the storage one gives back is taken again by the next, without faulting in fresh
// pages each time.
TEST(OutputQueue, MappedStorageGivenBackIsTakenAgainWithoutPageFaults)
{
    const Bytes bytes = counting(60000);
    const auto grow = [&bytes] {
        COutputQueue queue(std::size_t(1) << 20);
        queue.append(bytes.data(), bytes.size());
        return queue.capacity();
    };
    EXPECT_GE(grow(), COutputQueue::kMappedFrom);
    const long before = minorFaults();
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i)
        grow();
    // A fresh mapping of 64 KB costs 16 faults; what is taken again costs none.
    EXPECT_LT(minorFaults() - before, rounds * 2);
    COutputQueue::releaseSpareStorage();
}
}  // namespace
