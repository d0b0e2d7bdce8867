#include "transport/CNetworkReactor.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr std::size_t kMaxEventsPerWait = 256;

void throwSystemError(const char* what)
{
    throw Poco::Net::NetException(std::string(what) + ": " + std::strerror(errno), errno);
}

std::uint64_t eventData(int fd, std::uint32_t serial)
{
    return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}

// Runs a handler; whatever it throws goes to the framework's error handler, so that one handler
// cannot end the loop for every other connection.
template <class Call>
void callGuarded(Call&& call)
{
    try
    {
        call();
    }
    catch (const Poco::Exception& e)
    {
        Poco::ErrorHandler::handle(e);
    }
    catch (const std::exception& e)
    {
        Poco::ErrorHandler::handle(e);
    }
    catch (...)
    {
        Poco::ErrorHandler::handle();
    }
}
}  // namespace

CNetworkReactor::CNetworkReactor()
    : mTimeout(0, 250000),
      mReadable(new Poco::Net::ReadableNotification(nullptr)),
      mWritable(new Poco::Net::WritableNotification(nullptr)),
      mError(new Poco::Net::ErrorNotification(nullptr)),
      mShutdown(new Poco::Net::ShutdownNotification(nullptr))
{
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0)
        throwSystemError("epoll_create1");
    mWakeUp = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mWakeUp < 0)
    {
        ::close(mEpoll);
        throwSystemError("eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = ~std::uint64_t(0);  // no socket entry has this
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWakeUp, &event) != 0)
    {
        ::close(mWakeUp);
        ::close(mEpoll);
        throwSystemError("epoll_ctl");
    }
}

CNetworkReactor::~CNetworkReactor()
{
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
// Handlers

CNetworkReactor::CEntry* CNetworkReactor::find(const Poco::Net::Socket& socket)
{
    const int fd = socket.impl()->sockfd();
    if (fd < 0 || static_cast<std::size_t>(fd) >= mEntries.size())
        return nullptr;
    CEntry& entry = mEntries[static_cast<std::size_t>(fd)];
    return entry.mRegistered && entry.mSocket == socket ? &entry : nullptr;
}

const CNetworkReactor::CEntry* CNetworkReactor::find(const Poco::Net::Socket& socket) const
{
    return const_cast<CNetworkReactor*>(this)->find(socket);
}

void CNetworkReactor::addEventHandler(const Poco::Net::Socket& socket, const Poco::AbstractObserver& observer)
{
    const int fd = socket.impl()->sockfd();
    if (fd < 0)
        throw Poco::InvalidArgumentException("a closed socket cannot be watched");
    if (static_cast<std::size_t>(fd) >= mEntries.size())
        mEntries.resize(static_cast<std::size_t>(fd) + 1);
    CEntry& entry = mEntries[static_cast<std::size_t>(fd)];
    if (entry.mRegistered && !(entry.mSocket == socket))
        throw Poco::InvalidArgumentException("another socket is watched on the same descriptor");
    for (const CSlot& slot : entry.mSlots)
        if (slot.mObserver && slot.mObserver->equals(observer))
            return;

    CSlot added;
    added.mObserver.reset(observer.clone());
    // The notice kinds it takes, asked once here instead of at every notice.
    for (tKind kind : {Readable, Writable, Error, Shutdown})
        if (added.mObserver->accepts(notificationOf(kind)))
            added.mKinds |= kind;
    CSlot* free = nullptr;
    for (CSlot& slot : entry.mSlots)
        if (!slot.mObserver)
        {
            free = &slot;
            break;
        }
    if (free)
        *free = std::move(added);
    else
        entry.mSlots.push_back(std::move(added));
    if (!entry.mRegistered)
        entry.mSocket = socket;
    updateInterest(fd, entry);
}

void CNetworkReactor::removeEventHandler(const Poco::Net::Socket& socket, const Poco::AbstractObserver& observer)
{
    CEntry* entry = find(socket);
    if (!entry)
        return;
    for (CSlot& slot : entry->mSlots)
        if (slot.mObserver && slot.mObserver->equals(observer))
        {
            mRetired.push_back(std::move(slot.mObserver));
            slot.mKinds = 0;
            updateInterest(socket.impl()->sockfd(), *entry);
            return;
        }
}

bool CNetworkReactor::hasEventHandler(const Poco::Net::Socket& socket, const Poco::AbstractObserver& observer) const
{
    const CEntry* entry = find(socket);
    if (!entry)
        return false;
    for (const CSlot& slot : entry->mSlots)
        if (slot.mObserver && slot.mObserver->equals(observer))
            return true;
    return false;
}

void CNetworkReactor::updateInterest(int fd, CEntry& entry)
{
    bool any = false;
    unsigned kinds = 0;
    for (const CSlot& slot : entry.mSlots)
        if (slot.mObserver)
        {
            any = true;
            kinds |= slot.mKinds;
        }
    if (!any)
    {
        if (entry.mRegistered)
            ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);  // fails only for a descriptor closed already
        entry.mRegistered = false;
        entry.mSlots.clear();
        entry.mSocket = Poco::Net::Socket();
        entry.mEvents = 0;
        return;
    }
    // Errors and hang-ups are always reported.
    const std::uint32_t events = ((kinds & Readable) ? EPOLLIN : 0u) | ((kinds & Writable) ? EPOLLOUT : 0u);
    if (entry.mRegistered && events == entry.mEvents)
        return;
    epoll_event event{};
    event.events = events;
    if (!entry.mRegistered)
    {
        entry.mSerial = mNextSerial++;
        event.data.u64 = eventData(fd, entry.mSerial);
        if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
        {
            entry.mSlots.clear();
            entry.mSocket = Poco::Net::Socket();
            throwSystemError("epoll_ctl");
        }
        entry.mRegistered = true;
    }
    else
    {
        event.data.u64 = eventData(fd, entry.mSerial);
        if (::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &event) != 0)
            throwSystemError("epoll_ctl");
    }
    entry.mEvents = events;
}

Poco::Net::SocketNotification* CNetworkReactor::notificationOf(tKind kind)
{
    switch (kind)
    {
    case Readable: return mReadable.get();
    case Writable: return mWritable.get();
    case Error: return mError.get();
    case Shutdown: return mShutdown.get();
    }
    return nullptr;
}

void CNetworkReactor::dispatch(int fd, std::uint32_t serial, tKind kind)
{
    Poco::Net::SocketNotification* notification = notificationOf(kind);
    // By index, looking the entry up again after every call: a handler may add or remove
    // handlers, its own included, and even end the registration.
    for (std::size_t i = 0;; ++i)
    {
        if (static_cast<std::size_t>(fd) >= mEntries.size())
            return;
        CEntry& entry = mEntries[static_cast<std::size_t>(fd)];
        if (!entry.mRegistered || entry.mSerial != serial || i >= entry.mSlots.size())
            return;
        CSlot& slot = entry.mSlots[i];
        if (!(slot.mKinds & kind))
            continue;
        Poco::AbstractObserver* observer = slot.mObserver.get();  // kept alive in mRetired if removed
        callGuarded([&] { observer->notify(notification); });
    }
}

// ---------------------------------------------------------------------------------------------
// Passes

void CNetworkReactor::callAtPassEnd(IPassEndHandler& handler) { mPassEnd.push_back(&handler); }

void CNetworkReactor::cancelPassEnd(IPassEndHandler& handler)
{
    for (IPassEndHandler*& queued : mPassEnd)
        if (queued == &handler)
            queued = nullptr;
}

void CNetworkReactor::runPassEnd()
{
    // By index: handlers queue more (a removal announced to others) while the list is walked.
    for (std::size_t i = 0; i < mPassEnd.size(); ++i)
    {
        IPassEndHandler* handler = mPassEnd[i];
        if (!handler)
            continue;
        mPassEnd[i] = nullptr;
        callGuarded([handler] { handler->onPassEnd(); });
    }
    mPassEnd.clear();
}

void CNetworkReactor::run()
{
    std::array<epoll_event, kMaxEventsPerWait> events;
    while (!mStop)
    {
        mRetired.clear();
        const int timeout = static_cast<int>(mTimeout.totalMilliseconds());
        const int n = ::epoll_wait(mEpoll, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i)
        {
            const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
            const std::uint32_t ready = events[static_cast<std::size_t>(i)].events;
            if (data == ~std::uint64_t(0))
            {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(mWakeUp, &count, sizeof count);
                continue;
            }
            const int fd = static_cast<int>(data & 0xFFFFFFFFu);
            const auto serial = static_cast<std::uint32_t>(data >> 32);
            // A hang-up without data is still a read that ends (0 bytes or the error).
            if (ready & (EPOLLIN | EPOLLHUP))
                dispatch(fd, serial, Readable);
            if (ready & EPOLLOUT)
                dispatch(fd, serial, Writable);
            if (ready & EPOLLERR)
                dispatch(fd, serial, Error);
        }
        runPassEnd();
    }
    shutdownAll();
}

void CNetworkReactor::shutdownAll()
{
    std::vector<std::pair<int, std::uint32_t>> watched;
    for (std::size_t fd = 0; fd < mEntries.size(); ++fd)
        if (mEntries[fd].mRegistered)
            watched.emplace_back(static_cast<int>(fd), mEntries[fd].mSerial);
    // Each ending connection announces its leave to those still there, and that goes out before
    // the next one ends, as it would during a pass.
    for (const auto& socket : watched)
    {
        dispatch(socket.first, socket.second, Shutdown);
        runPassEnd();
    }
    mRetired.clear();
}
