#include "transport/CTransportLayer.h"

#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "session/CClientIdPool.h"
#include "session/CSession.h"
#include "session/IServerApplication.h"
#include "transport/CHttpTunnel.h"
#include "transport/CNativeFraming.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CPositionCoalescer.h"
#include "transport/CSharedFrameWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <stdexcept>


namespace
{
// The trailer behind every frame: rand()'s value (through CSharedRandom) cut to 0..32767, bit 9
// cleared. RAND_MAX is larger than 32767 here, so the bits above 14 are cleared as well.
std::uint16_t drawTrailer() { return static_cast<std::uint16_t>(CSharedRandom::next() & 0x7DFF); }

CSession* sessionOf(IServerApplication& app)
{
    CSession* session = app.getSession();
    if (!session)
        throw std::logic_error("a connection was accepted before the session exists");
    return session;
}

std::string peerText(Poco::Net::StreamSocket& socket)
{
    try
    {
        return socket.peerAddress().toString();
    }
    catch (const Poco::Exception&)
    {
        return "(peer address unavailable)";  // the peer already reset the connection
    }
}
}  // namespace

CTransportLayer::CTransportLayer(Poco::Net::StreamSocket& socket, CNetworkReactor& reactor, IServerApplication& app)
    : mSocket(socket), mReactor(reactor), mApp(&app), mSession(sessionOf(app)), mPeerAddress(peerText(socket)),
      mTrimmer(COutputTrimmer::forThisThread())
{
    CSharedRandom::seed(static_cast<unsigned>(Poco::Timestamp().epochMicroseconds() & 0xFFFFFFFFu));
    log(Poco::Message::PRIO_INFORMATION, "Connection from " + mPeerAddress);
    // Socket options first: once the handlers are registered and the client announced, a throw
    // would leave the reactor and the session pointing at an object that was never made.
    mSocket.setNoDelay(true);
    mSocket.setBlocking(false);
    mReactor.watch(mSocket, {CNetworkReactor::CCallback::to<&CTransportLayer::onReadable>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onWritable>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onError>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onShutdown>(*this)});
    mClientId = mSession->addClient(mPeerAddress, this);
}

CTransportLayer::~CTransportLayer()
{
    log(Poco::Message::PRIO_INFORMATION, "Disconnecting " + mPeerAddress);
    publishWaiting(0);
    if (mPassEndQueued)
        mReactor.cancelPassEnd(*this);  // output not sent yet goes with the connection
    if (mTrimWatched)
        mTrimmer.forget(*this, mReactor);
    mReactor.unwatch(mSocket);
}

CLogger& CTransportLayer::getLogger() const { return mApp->getLogger(); }

void CTransportLayer::log(Poco::Message::Priority priority, const std::string& text) const noexcept
{
    try
    {
        getLogger().log(text, priority);
    }
    catch (...)
    {
        // A failing log channel must not leave a connection half ended.
    }
}

std::string CTransportLayer::idText() const { return formatPronounceable(mClientId); }

// ---------------------------------------------------------------------------------------------
// Receiving

void CTransportLayer::onReadable()
{
    LogSeparatorGuard guard(getLogger());  // refers to the application's logger, not to this
    mTrimmer.onNotice(mReactor);
    try
    {
        receive();  // may end this object; nothing of it is touched afterwards
        return;
    }
    catch (const Poco::Exception& e)
    {
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Exception while receiving: %s", idText().c_str(),
                                                         e.displayText().c_str()));
    }
    catch (...)
    {
        // Broken frames, malformed packets (the reader throws the integer 0) and the like.
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Unknown exception while receiving.", idText().c_str()));
    }
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::receive()
{
    mArea.borrowThreadBuffer();
    // A full area holds a frame that can never end: that ends the connection like a peer that
    // closed in the middle of a frame.
    const std::size_t room = mArea.room();
    const int n = room == 0 ? 0 : mSocket.receiveBytes(mArea.space(), static_cast<int>(room), 0);
    if (n < 0)
    {
        mArea.park();
        return;  // readiness without data on the non-blocking socket
    }
    if (n == 0)
    {
        if (mArea.pending() != 0)
        {
            log(Poco::Message::PRIO_CRITICAL, CLogger::format(
                "Client disconnected with incomplete packet.  Connectoin Type<%s>  Client<%s>  Packet<%s>.",
                connectionTypeName(mConnectionType).c_str(), mPeerAddress.c_str(),
                dumpBytes(mArea.data(), mArea.pending()).c_str()));
            endConnection(tJoinLeaveAction::Disappear);
        }
        else
            endConnection(tJoinLeaveAction::Leave);
        return;
    }
    mSession->addBytesReceived(n, mConnectionType);
    mArea.commit(static_cast<std::size_t>(n));

    detectConnectionType();
    switch (mConnectionType)
    {
    case NotYetDetected:
        mArea.park();
        return;
    case Native:
    case Http:
        if (deliverPackets())
            mArea.park();
        return;
    default:
        log(Poco::Message::PRIO_CRITICAL, "Incorrect value of mConnectionType encountered. Connectoin Type<"
                             + connectionTypeName(mConnectionType) + "> Client<" + mPeerAddress + ">");
        endConnection(tJoinLeaveAction::Disappear);
        return;
    }
}

void CTransportLayer::detectConnectionType()
{
    if (mConnectionType != NotYetDetected || mArea.pending() < CNativeFrameCodec::kPreambleSize)
        return;
    const std::uint8_t* start = mArea.data();
    if (std::equal(start, start + CNativeFrameCodec::kPreambleSize, CNativeFrameCodec::kPreamble))
    {
        mFraming.reset(new CNativeFraming(mArea));
        mConnectionType = Native;
    }
    else
    {
        mFraming.reset(new CHttpTunnel(mArea));
        mConnectionType = Http;
    }
}

bool CTransportLayer::deliverPackets()
{
    if (mReactor.overload().behind() && mSession->isLoggedIn(mClientId))
        return deliverCoalesced();
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    for (;;)
    {
        switch (mFraming->next(data, size))
        {
        case IFraming::tStep::Packet:
        {
            CPacketReader packet(data, static_cast<std::int32_t>(size));
            mSession->addPacketsReceived(1, mConnectionType);
            if (mSession->handlePacket(mClientId, packet))
                return false;  // the session removed the client: this object is gone
            break;
        }
        case IFraming::tStep::NeedMore:
            return true;
        case IFraming::tStep::Rejected:
            rejectRequest();
            return false;
        }
    }
}

bool CTransportLayer::deliverCoalesced()
{
    // All three outlive this object, which a packet's handling may end.
    CSession& session = *mSession;
    COverloadWatch& overload = mReactor.overload();
    CPositionCoalescer& read = CPositionCoalescer::forThisThread();
    const std::uint32_t clientId = mClientId;
    const auto handOn = [&session, &overload, &read, clientId] {
        std::uint64_t replaced = 0;
        const bool alive = read.handOn(
            [&session, clientId](std::uint8_t* data, std::size_t size) {
                CPacketReader packet(data, static_cast<std::int32_t>(size));
                return !session.handlePacket(clientId, packet);  // true: the session removed the client
            },
            replaced);
        overload.countReplaced(replaced);
        session.metrics().mPositionsCoalesced.add(replaced);
        return alive;
    };
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    for (;;)
    {
        IFraming::tStep step = IFraming::tStep::NeedMore;
        try
        {
            step = mFraming->next(data, size);
        }
        catch (...)
        {
            // What arrived before the broken bytes is handled first, as it is without coalescing.
            if (!handOn())
                return false;
            throw;
        }
        switch (step)
        {
        case IFraming::tStep::Packet:
            session.addPacketsReceived(1, mConnectionType);
            read.add(data, size);
            break;
        case IFraming::tStep::NeedMore:
            return handOn();
        case IFraming::tStep::Rejected:
            if (handOn())
                rejectRequest();
            return false;
        }
    }
}

void CTransportLayer::rejectRequest()
{
    log(Poco::Message::PRIO_CRITICAL, mFraming->rejectionLine(connectionTypeName(mConnectionType), mPeerAddress));
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::endConnection(tJoinLeaveAction action)
{
    mClosing = true;
    mSession->onClientDisconnected(mClientId, action);
    delete this;
}

void CTransportLayer::onShutdown()
{
    LogSeparatorGuard guard(getLogger());
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::onError()
{
    LogSeparatorGuard guard(getLogger());
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::close()
{
    mClosing = true;
    try
    {
        // A burst under way ends here; what was sent behind it, the Quit packet above all, follows
        // the frames the client has or that wait whole in the output.
        for (const CBurst& burst : mBursts)
            if (!burst.mHeld.empty())
                mOut.append(burst.mHeld.data(), burst.mHeld.size());
        mOut.flush(mSocket.impl()->sockfd());  // a last chance, as far as the socket takes it now
    }
    catch (...)
    {
        // The connection ends anyway.
    }
    delete this;  // the packet sources go with it
}

// ---------------------------------------------------------------------------------------------
// Sending

void CTransportLayer::sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool /*broadcast*/)
{
    if (mClosing)
        return;
    mSession->addPacketsSent(1, mConnectionType);
    std::size_t length = 0;
    const std::uint8_t* frame = nullptr;
    try
    {
        const std::uint16_t trailer = drawTrailer();
        // By the writer: a relay to many clients is enciphered and escaped for the first of them
        // and recognised by its serial for the others.
        frame = CSharedFrameWriter::forThisThread().build(packet, trailer, length);
    }
    catch (const CFrameTooLong&)
    {
        log(Poco::Message::PRIO_CRITICAL,
            CLogger::format("[%s]: Cannot send packet of %d bytes: a frame holds at most %u bytes.", idText().c_str(),
                            static_cast<int>(packet.getSize()), static_cast<unsigned>(CNativeFrameWriter::kMaxPacket)));
        failSend();
        return;
    }
    if (mConnectionType != Native && mConnectionType != Http)
    {
        log(Poco::Message::PRIO_CRITICAL,
            mConnectionType == NotYetDetected
                ? "Cannot send packet to client before we have recieved a packet from client."
            : mConnectionType == IllegalEncoding
                ? "Cannot send packet because conection type is not valid (neither HTTP nor ZEVUV)."
                : "Cannot send packet because connection type is corrupted.");
        failSend();
        return;
    }
    std::size_t wireLength = 0;
    const std::uint8_t* bytes = mFraming->wrap(frame, length, wireLength);
    mSession->addBytesSent(static_cast<std::int32_t>(wireLength), mConnectionType);
    if (transmitOrFail(bytes, wireLength) && sentBytes)
        *sentBytes = static_cast<std::int32_t>(wireLength);
}

void CTransportLayer::sendLine(const std::string& text)
{
    if (mClosing)
        return;
    std::vector<std::uint8_t> line(text.begin(), text.end());
    line.push_back(13);
    transmitOrFail(line.data(), line.size());
}

void CTransportLayer::sendFrom(std::unique_ptr<IPacketSource> source)
{
    if (mClosing || !source)
        return;  // destroyed unused
    mBursts.push_back(CBurst{std::move(source), {}});
    produce();
}

std::size_t& CTransportLayer::sourceAllowance() const
{
    // One allowance per network thread, renewed by the first source of each pass.
    static thread_local struct
    {
        const CNetworkReactor* mReactor = nullptr;
        std::uint64_t mPass = 0;
        std::size_t mLeft = 0;
    } allowance;
    if (allowance.mReactor != &mReactor || allowance.mPass != mReactor.passesEnded())
    {
        allowance.mReactor = &mReactor;
        allowance.mPass = mReactor.passesEnded();
        allowance.mLeft = kSourcesPerPass;
    }
    return allowance.mLeft;
}

void CTransportLayer::produce()
{
    if (mBursts.empty())
        return;  // most connections at most pass ends: nothing to look up
    std::size_t& allowance = sourceAllowance();
    while (!mClosing && !mProducing && !mBursts.empty() && mOut.pending() < kSourceLowMark && allowance > 0)
    {
        const std::size_t before = mOut.pending();
        mProducing = true;
        const bool more = mBursts.front().mSource->produce(*this, kSourceBudget);
        mProducing = false;
        const std::size_t gave = mOut.pending() > before ? mOut.pending() - before : 0;
        allowance -= std::min(allowance, gave);
        if (more)
        {
            if (mOut.pending() == before)
                return;  // it gave nothing this time; the next pass end or writable notice asks again
            continue;
        }
        // The source is done: what was sent behind it follows now, counted as it was.
        CBurst done = std::move(mBursts.front());
        mBursts.pop_front();
        mHeldBytes -= done.mHeld.size();
        if (!mClosing && !done.mHeld.empty())
        {
            mOut.append(done.mHeld.data(), done.mHeld.size());
            sendAtPassEnd();
        }
    }
}

void CTransportLayer::logSendError(const Poco::Exception& e)
{
    if (mConnectionType == Http)
        log(Poco::Message::PRIO_CRITICAL, CLogger::format("[%s]: Exception while sending.", idText().c_str()));
    else
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Exception while sending: %s", idText().c_str(),
                                                         e.displayText().c_str()));
}

bool CTransportLayer::transmitOrFail(const std::uint8_t* data, std::size_t length)
{
    try
    {
        if (transmit(data, length))
            return true;
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Client does not read: %u bytes wait to be sent.",
                                                         idText().c_str(), static_cast<unsigned>(waiting())));
    }
    catch (const Poco::Exception& e)
    {
        logSendError(e);
    }
    failSend();
    return false;
}

void CTransportLayer::failSend()
{
    mClosing = true;
    mSession->scheduleDisconnect(mClientId, tJoinLeaveAction::Disappear);
}

bool CTransportLayer::transmit(const std::uint8_t* data, std::size_t length)
{
    // A source's own packets are asked for as the socket drains, so they never count.
    const bool counted = !mProducing;
    if (counted && !mOut.fits(length, mHeldBytes))
    {
        flush();  // what the socket takes now does not count against the bound
        if (!mOut.fits(length, mHeldBytes))
            return false;
    }
    if (counted && !mBursts.empty())
    {
        // Behind the source's last packet, which is not written yet.
        std::vector<std::uint8_t>& held = mBursts.back().mHeld;
        held.insert(held.end(), data, data + length);
        mHeldBytes += length;
        return true;
    }
    mOut.append(data, length, counted);
    if (mOut.pending() >= kFlushEarly)
        flush();
    sendAtPassEnd();
    return true;
}

void CTransportLayer::flush()
{
    if (!mOut.empty())
        mOut.flush(mSocket.impl()->sockfd());
}

void CTransportLayer::sendAtPassEnd()
{
    // A writable notice sends output that waits for a slow reader; otherwise the pass end does.
    if (mPassEndQueued || mWatchingWritable)
        return;
    mReactor.callAtPassEnd(*this);
    mPassEndQueued = true;
}

void CTransportLayer::onWritable()
{
    LogSeparatorGuard guard(getLogger());
    mTrimmer.onNotice(mReactor);
    if (mClosing)
    {
        watchWritable(false);  // the session is about to remove the client
        return;
    }
    try
    {
        flush();
        produce();
        // The pass end decides whether to go on watching.
        if (!mPassEndQueued)
        {
            mReactor.callAtPassEnd(*this);
            mPassEndQueued = true;
        }
        return;
    }
    catch (const Poco::Exception& e)
    {
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Exception while sending: %s", idText().c_str(),
                                                         e.displayText().c_str()));
    }
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::onPassEnd()
{
    mPassEndQueued = false;
    if (mClosing)
        return;
    try
    {
        flush();
        produce();
        flush();  // what the sources gave, while the socket still takes it
    }
    catch (const Poco::Exception& e)
    {
        // The block of this failure: its line, then the removal's lines.
        LogSeparatorGuard guard(getLogger());
        logSendError(e);
        failSend();
        mSession->runPendingDisconnects();  // destroys this object
        return;
    }
    publishWaiting(waiting());
    if (mPassEndQueued)
        return;  // the sources gave more than the socket took at once: that pass end decides
    // A connection that sent in this pass keeps its output's storage; the end of the first later
    // pass in which it sent nothing frees it (trimOutput).
    if (mOut.endPass() && !mTrimWatched)
    {
        mTrimmer.watch(*this, mReactor);
        mTrimWatched = true;
    }
    // A source that still has packets is asked again on the next writable notice, even when the
    // socket took everything: nothing else would ask it.
    watchWritable(!mOut.empty() || !mBursts.empty());
}

void CTransportLayer::publishWaiting(std::size_t now)
{
    // Once per pass that sent, not per frame: the monitor needs no finer figure.
    mSession->metrics().mOutputBytesWaiting.add(static_cast<std::uint64_t>(now) -
                                                static_cast<std::uint64_t>(mPublishedWaiting));
    mPublishedWaiting = now;
}

bool CTransportLayer::trimOutput()
{
    mTrimWatched = mOut.endPass();
    return mTrimWatched;
}

void CTransportLayer::watchWritable(bool on)
{
    if (on == mWatchingWritable)
        return;
    mReactor.watchWritable(mSocket, on);
    mWatchingWritable = on;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

std::string CTransportLayer::connectionTypeName(std::int32_t type)
{
    switch (type)
    {
    case NotYetDetected:
        return "not yet detected";
    case Native:
        return "ZEVUV";
    case Http:
        return "HTTP";
    case IllegalEncoding:
        return "illegal encoding";
    default:
        return CLogger::format("[invalid value<%d>]", static_cast<int>(type));
    }
}

std::string CTransportLayer::dumpBytes(const std::uint8_t* bytes, std::size_t length)
{
    std::string text = "<<<";
    for (std::size_t i = 0; i < length; ++i)
    {
        const std::uint8_t b = bytes[i];
        if (b == '<')
            text += "<(>";
        else if (b == '>')
            text += "<)>";
        else if (b >= 0x20 && b <= 0x7F)
            text += static_cast<char>(b);
        else
            text += CLogger::format("<%02x>", static_cast<unsigned>(b));
    }
    return text + ">>>";
}
