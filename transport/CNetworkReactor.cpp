#include "transport/CNetworkReactor.h"

#include "core/CLogger.h"
#include "session/IServerApplication.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
// Notices taken per wait of the main set, and so the most sockets served in one pass. A pass's
// output leaves at its end, one send per connection: in a large scene under load, where every
// client sends to all others, larger passes put more frames in each send. Fewer sockets are
// ready at a time under lighter loads, and their passes stay as short as that.
constexpr std::size_t kMaxEventsPerWait = 1024;
// Newcomers' notices taken in one wait when no other socket was ready.
constexpr std::size_t kNewcomersPerWait = 256;
// No watched socket has this in its event data: descriptor and serial are 32 bits each, and the
// serial is never all ones before 2^32 watches.
constexpr std::uint64_t kWakeUpData = ~std::uint64_t(0);
// Nor this: the newcomers' set is ready.
constexpr std::uint64_t kNewcomersData = ~std::uint64_t(1);
// Newcomers' notices taken at a time: few, so that the share's end is never far away, and every
// batch is handled whole, so that epoll's turn over the ready ones stays fair.
constexpr std::size_t kNewcomersPerBatch = 16;

[[noreturn]] void throwSystemError(const char* what, int error)
{
    throw Poco::Net::NetException(std::string(what) + ": " + std::strerror(error), error);
}

std::uint64_t eventData(int fd, std::uint32_t serial)
{
    return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}
}  // namespace

CNetworkReactor::CNetworkReactor() : mReady(kMaxEventsPerWait), mNewcomersReady(kNewcomersPerWait)
{
    const auto closeAll = [this] {
        for (int fd : {mNewcomers, mWakeUp, mEpoll})
            if (fd >= 0)
                ::close(fd);
    };
    const auto fail = [&closeAll](const char* what) {
        const int error = errno;
        closeAll();
        throwSystemError(what, error);
    };
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0)
        fail("epoll_create1");
    mWakeUp = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mWakeUp < 0)
        fail("eventfd");
    mNewcomers = ::epoll_create1(EPOLL_CLOEXEC);
    if (mNewcomers < 0)
        fail("epoll_create1");
    for (const auto& [fd, data] : {std::pair{mWakeUp, kWakeUpData}, std::pair{mNewcomers, kNewcomersData}})
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = data;
        if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
            fail("epoll_ctl");
    }
}

CNetworkReactor::~CNetworkReactor()
{
    ::close(mNewcomers);
    ::close(mWakeUp);
    ::close(mEpoll);
}

void CNetworkReactor::stop()
{
    mStop = true;
    wakeUp();
}

void CNetworkReactor::wakeUp()
{
    const std::uint64_t one = 1;
    // A full counter already wakes the wait; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(mWakeUp, &one, sizeof one);
}

// ---------------------------------------------------------------------------------------------
// Logging

CLogger& CNetworkReactor::logger()
{
    if (mLogSource)
        return mLogSource->getLogger();
    if (!mRootLogger)
        mRootLogger = std::make_unique<CLogger>(Poco::Logger::root());
    return *mRootLogger;
}

void CNetworkReactor::logLine(Poco::Message::Priority priority, const std::string& text) noexcept
{
    try
    {
        CLogger& log = logger();
        LogSeparatorGuard guard(log);
        log.log(text, priority);
    }
    catch (...)
    {
        // A failing log channel must not end the loop; the line is lost with it.
    }
}

// ---------------------------------------------------------------------------------------------
// Watching

CNetworkReactor::CEntry* CNetworkReactor::find(const Poco::Net::Socket& socket)
{
    const int fd = socket.impl()->sockfd();
    if (fd < 0 || static_cast<std::size_t>(fd) >= mEntries.size())
        return nullptr;
    CEntry& entry = mEntries[static_cast<std::size_t>(fd)];
    return entry.mSocket && entry.mSocket.get() == socket.impl() ? &entry : nullptr;
}

const CNetworkReactor::CEntry* CNetworkReactor::find(const Poco::Net::Socket& socket) const
{
    return const_cast<CNetworkReactor*>(this)->find(socket);
}

void CNetworkReactor::watch(const Poco::Net::Socket& socket, const CHandlers& handlers, tWatch kind)
{
    const int fd = socket.impl()->sockfd();
    if (fd < 0)
        throw Poco::InvalidArgumentException("a closed socket cannot be watched");
    if (static_cast<std::size_t>(fd) >= mEntries.size())
        mEntries.resize(static_cast<std::size_t>(fd) + 1);
    CEntry& entry = mEntries[static_cast<std::size_t>(fd)];
    if (entry.mSocket)
        throw Poco::InvalidArgumentException("the descriptor is watched already");
    entry.mHandlers = handlers;
    entry.mSerial = mNextSerial++;
    entry.mWanted = handlers.onReadable ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    entry.mInSet = 0;
    entry.mSettlesAt = kind == tWatch::Newcomer && mNewcomerShare.count() > 0
                           ? std::chrono::steady_clock::now() + mNewcomerFor
                           : std::chrono::steady_clock::time_point{};
    try
    {
        applyInterest(fd, entry);
    }
    catch (...)
    {
        entry = CEntry();
        throw;
    }
    entry.mSocket = Poco::AutoPtr<Poco::Net::SocketImpl>(socket.impl(), true);
}

void CNetworkReactor::watchReadable(const Poco::Net::Socket& socket, bool on) { setWanted(socket, EPOLLIN, on); }

void CNetworkReactor::watchWritable(const Poco::Net::Socket& socket, bool on) { setWanted(socket, EPOLLOUT, on); }

void CNetworkReactor::watchHangUp(const Poco::Net::Socket& socket, bool on) { setWanted(socket, EPOLLRDHUP, on); }

void CNetworkReactor::setWanted(const Poco::Net::Socket& socket, std::uint32_t event, bool on)
{
    CEntry* entry = find(socket);
    if (!entry)
        return;
    const std::uint32_t before = entry->mWanted;
    entry->mWanted = on ? before | event : before & ~event;
    if (entry->mWanted == before)
        return;
    try
    {
        applyInterest(socket.impl()->sockfd(), *entry);
    }
    catch (...)
    {
        entry->mWanted = before;
        throw;
    }
}

void CNetworkReactor::applyInterest(int fd, CEntry& entry)
{
    if (entry.mWanted == entry.mInSet)
        return;
    if (entry.mWanted == 0)
    {
        // Out of the set: epoll reports hang-ups and errors whatever it is asked for, and a
        // socket nobody listens to would make every wait return at once.
        if (::epoll_ctl(setOf(entry), EPOLL_CTL_DEL, fd, nullptr) != 0)
            throwSystemError("epoll_ctl", errno);
        entry.mInSet = 0;
        return;
    }
    epoll_event event{};
    event.events = entry.mWanted;  // errors and hang-ups are always reported
    event.data.u64 = eventData(fd, entry.mSerial);
    if (::epoll_ctl(setOf(entry), entry.mInSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
        throwSystemError("epoll_ctl", errno);
    entry.mInSet = entry.mWanted;
}

void CNetworkReactor::unwatch(const Poco::Net::Socket& socket) noexcept
{
    CEntry* entry = find(socket);
    if (!entry)
        return;
    const int fd = socket.impl()->sockfd();
    if (entry->mInSet && ::epoll_ctl(setOf(*entry), EPOLL_CTL_DEL, fd, nullptr) != 0)
    {
        // The descriptor stays in the set until the socket is closed, which follows soon; its
        // readiness meanwhile finds no entry with its serial and is dropped.
        const int error = errno;
        if (mUnwatchFailures.failed(CFailureRun::Clock::now(), error))
            logLine(Poco::Message::PRIO_WARNING, CLogger::format("Zandrel Server: Cannot stop watching a socket: %s.", std::strerror(error)));
    }
    else
        mUnwatchFailures.ended();
    // The handle goes last: releasing it may close the socket.
    const Poco::AutoPtr<Poco::Net::SocketImpl> handle = entry->mSocket;
    *entry = CEntry();
}

// ---------------------------------------------------------------------------------------------
// Passes

template <class Call>
void CNetworkReactor::guarded(Call&& call) noexcept
{
    try
    {
        call();
        return;
    }
    catch (const Poco::Exception& e)
    {
        logLine(Poco::Message::PRIO_ERROR, "Zandrel Server: Exception in a network handler: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        logLine(Poco::Message::PRIO_ERROR, std::string("Zandrel Server: Exception in a network handler: ") + e.what());
    }
    catch (...)
    {
        logLine(Poco::Message::PRIO_ERROR, "Zandrel Server: Unknown exception in a network handler.");
    }
}

void CNetworkReactor::dispatch(int fd, std::uint32_t serial, CCallback CHandlers::*which, std::uint32_t wanted)
{
    // fd is in range: the table never shrinks, and only watched descriptors carry this data.
    const CEntry& entry = mEntries[static_cast<std::size_t>(fd)];
    if (!entry.mSocket || entry.mSerial != serial || (wanted && !(entry.mWanted & wanted)))
        return;
    // A copy: the callback may unwatch its own socket, which clears the entry.
    const CCallback callback = entry.mHandlers.*which;
    if (callback)
        guarded(callback);
}

void CNetworkReactor::dispatchEvent(const epoll_event& event)
{
    const int fd = static_cast<int>(event.data.u64 & 0xFFFFFFFFu);
    const auto serial = static_cast<std::uint32_t>(event.data.u64 >> 32);
    // A hang-up without data is still a read that ends (0 bytes or the error).
    if (event.events & (EPOLLIN | EPOLLHUP))
        dispatch(fd, serial, &CHandlers::onReadable, EPOLLIN);
    if (event.events & (EPOLLRDHUP | EPOLLHUP))
        dispatch(fd, serial, &CHandlers::onHangUp, EPOLLRDHUP);
    if (event.events & EPOLLOUT)
        dispatch(fd, serial, &CHandlers::onWritable, EPOLLOUT);
    if (event.events & EPOLLERR)
        dispatch(fd, serial, &CHandlers::onError, 0);
}

int CNetworkReactor::runNewcomers(bool othersReady)
{
    // A newcomer whose notice is still there after its callbacks (it can still write, or its input
    // is read a part at a time) is reported again by a later batch: it waits for the next pass, so
    // that each newcomer has one turn per pass at most, and a batch of nothing but such notices
    // ends the share.
    const std::uint64_t pass = mPassesEnded + 1;
    const auto start = std::chrono::steady_clock::now();
    int sockets = 0;
    for (;;)
    {
        const int batch = othersReady ? static_cast<int>(kNewcomersPerBatch) : static_cast<int>(kNewcomersPerWait);
        const int n = ::epoll_wait(mNewcomers, mNewcomersReady.data(), batch, 0);
        const auto now = std::chrono::steady_clock::now();
        bool taken = false;
        for (int i = 0; i < n; ++i)
        {
            const epoll_event& event = mNewcomersReady[static_cast<std::size_t>(i)];
            const auto fd = static_cast<std::size_t>(event.data.u64 & 0xFFFFFFFFu);
            CEntry& entry = mEntries[fd];
            if (entry.mSocket && entry.mSerial == static_cast<std::uint32_t>(event.data.u64 >> 32))
            {
                if (entry.mTurn == pass)
                    continue;  // reported again in the next pass
                entry.mTurn = pass;
                if (now >= entry.mSettlesAt)
                    settle(static_cast<int>(fd), entry);
            }
            taken = true;
            ++sockets;
            dispatchEvent(event);
        }
        if (!othersReady || !taken || n < batch || std::chrono::steady_clock::now() - start >= mNewcomerShare)
            return sockets;
    }
}

void CNetworkReactor::settle(int fd, CEntry& entry)
{
    const auto settlesAt = entry.mSettlesAt;
    const std::uint32_t inSet = entry.mInSet;
    entry.mSettlesAt = std::chrono::steady_clock::time_point{};
    if (!inSet)
        return;  // in no set: the main one takes it when it is watched for something again
    // Into the main set first: a descriptor may be in both for a moment, never in neither.
    entry.mInSet = 0;
    try
    {
        applyInterest(fd, entry);
    }
    catch (const Poco::Exception&)
    {
        entry.mSettlesAt = settlesAt;  // a newcomer still
        entry.mInSet = inSet;
        return;
    }
    ::epoll_ctl(mNewcomers, EPOLL_CTL_DEL, fd, nullptr);  // cannot fail: it is in that set
}

void CNetworkReactor::callAtPassEnd(IPassEndHandler& handler) { mPassEnd.push_back(&handler); }

void CNetworkReactor::cancelPassEnd(IPassEndHandler& handler)
{
    for (IPassEndHandler*& queued : mPassEnd)
        if (queued == &handler)
            queued = nullptr;
}

void CNetworkReactor::runPassEnd()
{
    if (mFirstAtPassEnd)
        guarded(mFirstAtPassEnd);
    // By index: handlers queue more (a removal announced to others) while the list is walked.
    for (std::size_t i = 0; i < mPassEnd.size(); ++i)
    {
        IPassEndHandler* handler = mPassEnd[i];
        if (!handler)
            continue;
        mPassEnd[i] = nullptr;
        guarded([handler] { handler->onPassEnd(); });
    }
    mPassEnd.clear();
    ++mPassesEnded;
}

void CNetworkReactor::callAt(std::chrono::steady_clock::time_point due, const CCallback& callback)
{
    mDelayed.push_back(CDelayedCall{due, callback});
}

void CNetworkReactor::post(const CCallback& callback)
{
    {
        std::lock_guard<std::mutex> lock(mPostedLock);
        mPosted.push_back(callback);
        mHasPosted = true;
    }
    wakeUp();
}

void CNetworkReactor::runPosted()
{
    {
        std::lock_guard<std::mutex> lock(mPostedLock);
        mRunning.swap(mPosted);
        mHasPosted = false;
    }
    for (const CCallback& callback : mRunning)
        guarded(callback);
    mRunning.clear();
}

void CNetworkReactor::cancelAfterTimeout(const CCallback& callback) noexcept
{
    for (CDelayedCall& call : mDelayed)
        if (call.mCallback == callback)
            call.mCallback = CCallback();
}

void CNetworkReactor::runDueCalls()
{
    const auto now = std::chrono::steady_clock::now();
    // By index, each taken out before it is called: a call may cancel others or queue itself
    // again (due one time-out later, so not in this pass).
    for (std::size_t i = 0; i < mDelayed.size(); ++i)
    {
        if (!mDelayed[i].mCallback || mDelayed[i].mDue > now)
            continue;
        const CCallback callback = mDelayed[i].mCallback;
        mDelayed[i].mCallback = CCallback();
        guarded(callback);
    }
    mDelayed.erase(std::remove_if(mDelayed.begin(), mDelayed.end(), [](const CDelayedCall& call) { return !call.mCallback; }),
                   mDelayed.end());
}

int CNetworkReactor::waitTimeout(std::chrono::milliseconds timeout) const
{
    auto wait = timeout;
    if (!mDelayed.empty())
    {
        auto first = mDelayed.front().mDue;
        for (const CDelayedCall& call : mDelayed)
            first = std::min(first, call.mDue);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    return static_cast<int>(wait.count());
}

int CNetworkReactor::waitForEvents(epoll_event* events, int capacity, int timeoutMs)
{
    return ::epoll_wait(mEpoll, events, capacity, timeoutMs);
}

void CNetworkReactor::waitFailed(int error, int timeoutMs)
{
    if (mWaitFailures.failed(CFailureRun::Clock::now(), error))
        logLine(Poco::Message::PRIO_ERROR, CLogger::format("Zandrel Server: Cannot wait for network events: %s.", std::strerror(error)));
    // Not a sleep: stop() and wakeUp() still end this wait at once.
    pollfd wake{};
    wake.fd = mWakeUp;
    wake.events = POLLIN;
    if (::poll(&wake, 1, timeoutMs) > 0)
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(mWakeUp, &count, sizeof count);
    }
}

int CNetworkReactor::runOnce(std::chrono::milliseconds timeout)
{
    const int timeoutMs = waitTimeout(timeout);
    // A look first: whether anything was ready without waiting tells the overload watch whether
    // the thread keeps up. It costs a system call only when the thread would wait anyway.
    int n = waitForEvents(mReady.data(), static_cast<int>(mReady.size()), 0);
    const bool foundWork = n > 0;
    if (n == 0 && timeoutMs > 0)
    {
        mHeapTrimmer.atPause(std::chrono::steady_clock::now());
        n = waitForEvents(mReady.data(), static_cast<int>(mReady.size()), timeoutMs);
    }
    if (n >= 0)
        mOverload.onWait(foundWork, std::chrono::steady_clock::now());  // a pause lasts until now
    int sockets = 0;
    if (n < 0)
    {
        const int error = errno;
        if (error != EINTR)
            waitFailed(error, timeoutMs);
    }
    else
        mWaitFailures.ended();
    bool newcomers = false;
    for (int i = 0; i < n; ++i)
    {
        const epoll_event& event = mReady[static_cast<std::size_t>(i)];
        if (event.data.u64 == kWakeUpData)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(mWakeUp, &count, sizeof count);
            continue;
        }
        if (event.data.u64 == kNewcomersData)
        {
            newcomers = true;  // after the others
            continue;
        }
        ++sockets;
        dispatchEvent(event);
    }
    if (newcomers)
        sockets += runNewcomers(sockets > 0);
    if (mHasPosted)
        runPosted();
    if (!mDelayed.empty())
        runDueCalls();
    runPassEnd();
    const std::string episode = mOverload.endPass(std::chrono::steady_clock::now());
    if (!episode.empty())
        logLine(Poco::Message::PRIO_INFORMATION, episode);
    return sockets;
}

void CNetworkReactor::run()
{
    while (!mStop)
        runOnce(kTimeout);
    shutdownAll();
}

void CNetworkReactor::shutdownAll()
{
    std::vector<std::pair<int, std::uint32_t>> watched;
    for (std::size_t fd = 0; fd < mEntries.size(); ++fd)
        if (mEntries[fd].mSocket)
            watched.emplace_back(static_cast<int>(fd), mEntries[fd].mSerial);
    // Each ending connection announces its leave to those still there, and that goes out before
    // the next one ends, as it would during a pass.
    for (const auto& socket : watched)
    {
        dispatch(socket.first, socket.second, &CHandlers::onShutdown, 0);
        runPassEnd();
    }
    mDelayed.clear();
}
