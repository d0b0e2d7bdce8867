#include "transport/CTransportLayer.h"

#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "session/CClientIdPool.h"
#include "session/CSession.h"
#include "session/IPacketFanOut.h"
#include "session/IServerApplication.h"
#include "transport/CHttpTunnel.h"
#include "transport/CNativeFraming.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CPendingPositions.h"
#include "transport/CRelayLog.h"
#include "transport/CPositionCoalescer.h"
#include "transport/CSharedFrameWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <deque>
#include <new>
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

}  // namespace

std::string CTransportLayer::peerText(Poco::Net::StreamSocket& socket)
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

CTransportLayer::CTransportLayer(Poco::Net::StreamSocket& socket, CNetworkReactor& reactor, IServerApplication& app,
                                 std::unique_ptr<IByteStream> stream, CConnectionLimits* limits,
                                 std::chrono::steady_clock::time_point acceptedAt)
    : mSocket(socket), mReactor(reactor), mApp(&app), mSession(sessionOf(app)), mPeerAddress(peerText(socket)),
      mPlain(mSocket.impl()->sockfd()), mTls(std::move(stream)), mStream(mTls ? *mTls : mPlain),
      mOutput(reactor, mSocket, mStream, *this, *this)
{
    CSharedRandom::seed(static_cast<unsigned>(Poco::Timestamp().epochMicroseconds() & 0xFFFFFFFFu));
    log(Poco::Message::PRIO_INFORMATION, "Connection from " + mPeerAddress);
    if (mTls)
        log(Poco::Message::PRIO_INFORMATION, "Connection from " + mPeerAddress + " uses " + mTls->describe() + ".");
    // Socket options first: once the handlers are registered and the client announced, a throw
    // would leave the reactor and the session pointing at an object that was never made.
    mSocket.setNoDelay(true);
    mSocket.setBlocking(false);
    mReactor.watch(mSocket, {CNetworkReactor::CCallback::to<&CTransportLayer::onReadable>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onWritable>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onError>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onShutdown>(*this),
                             CNetworkReactor::CCallback::to<&CTransportLayer::onHangUp>(*this)},
                   CNetworkReactor::tWatch::Newcomer);
    mClientId = mSession->addClient(mPeerAddress, this);
    if (limits)
        mLimit.join(*limits, *this, CConnectionLimits::addressOf(mSocket), acceptedAt);
}

CTransportLayer::~CTransportLayer()
{
    log(Poco::Message::PRIO_INFORMATION, "Disconnecting " + mPeerAddress);
    publishWaiting(0);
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

template <class Step>
void CTransportLayer::runInput(Step&& step)
{
    LogSeparatorGuard guard(getLogger());  // refers to the application's logger, not to this
    mOutput.onNotice();
    try
    {
        step();  // may end this object; nothing of it is touched afterwards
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

void CTransportLayer::onReadable()
{
    // TLS may hold records it took from the socket; the socket will not report them again.
    runInput([this] {
        while (receive() && !mInputHeld && mTls && mTls->hasBuffered())
        {
        }
    });
}

bool CTransportLayer::receive()
{
    mArea.borrowThreadBuffer();
    // A full area holds a frame that can never end: that ends the connection like a peer that
    // closed in the middle of a frame.
    const std::size_t room = mArea.room();
    const long n = room == 0 ? 0 : mStream.read(mArea.space(), room);
    if (n < 0)
    {
        mArea.park();
        return false;  // readiness without data on the non-blocking socket
    }
    if (n == 0)
    {
        endOnPeerClose();
        return false;
    }
    mSession->addBytesReceived(static_cast<std::int32_t>(n), mConnectionType);
    mArea.commit(static_cast<std::size_t>(n));
    mOutput.heardFromPeer();

    detectConnectionType();
    switch (mConnectionType)
    {
    case NotYetDetected:
        mArea.park();
        return true;
    case Native:
    case Http:
        if (!deliverPackets())
            return false;
        mArea.park();
        return true;
    default:
        log(Poco::Message::PRIO_CRITICAL, "Incorrect value of mConnectionType encountered. Connectoin Type<"
                             + connectionTypeName(mConnectionType) + "> Client<" + mPeerAddress + ">");
        endConnection(tJoinLeaveAction::Disappear);
        return false;
    }
}

void CTransportLayer::endOnPeerClose()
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
        if (mInputHeld)
            return true;  // the rest waits in the area
        if (!mLimit.mayHandlePacket())
        {
            holdForRate();
            return true;
        }
        switch (mFraming->next(data, size))
        {
        case IFraming::tStep::Packet:
        {
            CPacketReader packet(data, static_cast<std::int32_t>(size));
            mSession->addPacketsReceived(1, mConnectionType);
            mLimit.firstPacket();
            mLimit.packetHandled();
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
        if (!mLimit.mayHandlePacket())
        {
            if (!handOn())
                return false;
            holdForRate();
            return true;
        }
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
            mLimit.packetHandled();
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

void CTransportLayer::holdForRate()
{
    if (mLimit.beginsEpisode())
        log(Poco::Message::PRIO_INFORMATION,
            CLogger::format("Zandrel Server: Client [%s] from %s sends more than %u packets a second; its input waits.",
                            idText().c_str(), mPeerAddress.c_str(), mLimit.settings().mPacketsPerSecond));
    hold(kHeldForRate);
}

void CTransportLayer::rejectRequest()
{
    log(Poco::Message::PRIO_CRITICAL, mFraming->rejectionLine(connectionTypeName(mConnectionType), mPeerAddress));
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::endConnection(tJoinLeaveAction action)
{
    mOutput.stop();
    mSession->onClientDisconnected(mClientId, action);
    delete this;
}

void CTransportLayer::hold(std::uint8_t reason)
{
    if ((mInputHeld & reason) == reason)
        return;
    if (!mInputHeld)
        mReactor.watchReadable(mSocket, false);
    // A client that leaves during its check is removed at once; one over its rate is read to
    // its end, so that nothing it sent is lost.
    if (reason & kHeldForLogin)
        mReactor.watchHangUp(mSocket, true);
    mInputHeld |= reason;
}

bool CTransportLayer::release(std::uint8_t reason)
{
    if (!(mInputHeld & reason))
        return true;
    mInputHeld &= static_cast<std::uint8_t>(~reason);
    if (reason & kHeldForLogin)
        mReactor.watchHangUp(mSocket, false);
    if (mInputHeld)
        return true;
    if (!deliverWaiting())
        return false;
    if (mInputHeld)
        return true;
    mReactor.watchReadable(mSocket, true);
    // Records that TLS took from the socket before the hold are not reported again.
    while (!mInputHeld && mTls && mTls->hasBuffered())
        if (!receive())
            return false;  // ended, or nothing after all; either way nothing more to do here
    return true;
}

bool CTransportLayer::deliverWaiting()
{
    if (mConnectionType != Native && mConnectionType != Http)
        return true;  // nothing can wait before the type is known
    mArea.borrowThreadBuffer();
    if (!deliverPackets())
        return false;
    mArea.park();
    return true;
}

void CTransportLayer::resumeInput(const std::function<bool()>& step)
{
    runInput([this, &step] {
        if (!step())
            release(kHeldForLogin);
    });
}

void CTransportLayer::onTokensBack()
{
    runInput([this] { release(kHeldForRate); });
}

void CTransportLayer::onHangUp()
{
    // Only watched while a credential check runs: the peer has gone before its answer, which
    // then finds no client. What it sent behind the login can never be answered and goes with it.
    runInput([this] { endConnection(tJoinLeaveAction::Leave); });
}

void CTransportLayer::onHelloTimeout()
{
    LogSeparatorGuard guard(getLogger());
    log(Poco::Message::PRIO_INFORMATION,
        CLogger::format("Zandrel Server: Connection from %s closed: no first packet within %lld s.", mPeerAddress.c_str(),
                        static_cast<long long>(mLimit.settings().mHelloTimeout.count())));
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::onLoginTimeout()
{
    const CClientInfo* client = mSession->findClient(mClientId);
    if (client && client->mState == CClientInfo::LoggedIn)
        return;
    LogSeparatorGuard guard(getLogger());
    log(Poco::Message::PRIO_INFORMATION,
        CLogger::format("Zandrel Server: Client [%s] from %s closed: not logged in within %lld s.", idText().c_str(),
                        mPeerAddress.c_str(), static_cast<long long>(mLimit.settings().mLoginTimeout.count())));
    endConnection(tJoinLeaveAction::Disappear);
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
    mOutput.closeNow();
    mStream.shutdown();
    delete this;  // the packet sources go with it
}

// ---------------------------------------------------------------------------------------------
// Sending

template <class Append>
bool CTransportLayer::outputOrFail(Append&& append)
{
    try
    {
        if (append())
            return true;
        failUnread();
    }
    catch (const Poco::Exception& e)
    {
        failWith(e);
    }
    return false;
}

void CTransportLayer::failUnread()
{
    log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Client does not read: %u bytes wait to be sent.",
                                                     idText().c_str(), static_cast<unsigned>(mOutput.waiting())));
    failSend();
}

void CTransportLayer::failWith(const Poco::Exception& e)
{
    logSendError(e);
    failSend();
}

// The frames of a packet kept in a relay sent together with others (CFanOut::sendEachToAllBut):
// written from the kept state, as the thread's writer would write them with the packet prepared.
class CTransportLayer::CKeptFrames
{
public:
    CKeptFrames(CSharedFrameWriter& writer, const CSharedFrameWriter::CKept& kept, std::uint64_t serial)
        : mWriter(writer), mKept(kept), mSerial(serial)
    {
    }
    void prepare(const CPacketWriter& /*packet*/) const {}  // kept already
    std::size_t maxFrameLength() const { return CSharedFrameWriter::maxFrameLength(mKept); }
    std::size_t writeFrame(std::uint8_t* room, std::uint16_t trailer) const
    {
        return mWriter.writeFrame(mKept, room, trailer);
    }
    // The writer with the packet prepared, for a frame that its framing wraps.
    CSharedFrameWriter& writer()
    {
        mWriter.takeUp(mKept, mSerial);
        return mWriter;
    }

private:
    CSharedFrameWriter& mWriter;
    const CSharedFrameWriter::CKept& mKept;
    std::uint64_t mSerial;
};

namespace
{
CSharedFrameWriter& preparedWriter(CSharedFrameWriter& writer) { return writer; }
template <class Frames>
CSharedFrameWriter& preparedWriter(Frames& frames)
{
    return frames.writer();
}
}  // namespace

template <class Frames>
inline bool CTransportLayer::deliver(const CPacketWriter& packet, Frames& frames, CSentTally& tally,
                                     std::size_t& wireLength, CRelayNote* relay)
{
    if (mOutput.stopped())
        return false;
    // Cheap to ask first: a reader that keeps up never gets this far. A held packet is counted
    // when its source sends it.
    if (mOutput.behind() && !mOutput.producing() && holdBehind(packet, relay))
        return false;
    // Always one of the four types, the counters' kinds.
    const auto kind = static_cast<std::size_t>(mConnectionType);
    ++tally.mPackets[kind];
    const std::uint16_t trailer = drawTrailer();
    // By the writer: a relay to many clients is enciphered and escaped for the first of them
    // and recognised by its serial for the others.
    try
    {
        frames.prepare(packet);
    }
    catch (const CFrameTooLong&)
    {
        refuseTooLong(packet);
        return false;
    }
    bool sent = false;
    if (mConnectionType == Native)
    {
        // The frame is what goes on the wire: written straight into the output, where per
        // recipient only the trailer's bytes differ.
        sent = outputOrFail([&] {
            return mOutput.appendWritten(frames.maxFrameLength(), [&](std::uint8_t* room) {
                wireLength = frames.writeFrame(room, trailer);
                return wireLength;
            });
        });
    }
    else
        sent = sendWrapped(preparedWriter(frames), trailer, wireLength);
    tally.mBytes[kind] += wireLength;
    return sent;
}

bool CTransportLayer::sendWrapped(CSharedFrameWriter& writer, std::uint16_t trailer, std::size_t& wireLength)
{
    if (mConnectionType == Http)
    {
        std::size_t length = 0;
        const std::uint8_t* frame = writer.frame(trailer, length);
        const std::uint8_t* bytes = mFraming->wrap(frame, length, wireLength);
        return outputOrFail([&] { return mOutput.append(bytes, wireLength); });
    }
    log(Poco::Message::PRIO_CRITICAL,
        mConnectionType == NotYetDetected
            ? "Cannot send packet to client before we have recieved a packet from client."
        : mConnectionType == IllegalEncoding
            ? "Cannot send packet because conection type is not valid (neither HTTP nor ZEVUV)."
            : "Cannot send packet because connection type is corrupted.");
    failSend();
    return false;
}

void CTransportLayer::refuseTooLong(const CPacketWriter& packet)
{
    log(Poco::Message::PRIO_CRITICAL,
        CLogger::format("[%s]: Cannot send packet of %d bytes: a frame holds at most %u bytes.", idText().c_str(),
                        static_cast<int>(packet.getSize()), static_cast<unsigned>(CNativeFrameWriter::kMaxPacket)));
    failSend();
}

void CTransportLayer::CSentTally::addTo(CServerMetrics& metrics) const
{
    for (std::size_t kind = 0; kind < mPackets.size(); ++kind)
    {
        if (mPackets[kind] == 0)
            continue;  // nothing was sent to this type, and so no bytes either
        metrics.mPacketsSent[kind].add(mPackets[kind]);
        metrics.mBytesSent[kind].add(mBytes[kind]);
    }
}

void CTransportLayer::sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool /*broadcast*/)
{
    CSentTally tally;
    std::size_t wireLength = 0;
    const bool sent = deliver(packet, CSharedFrameWriter::forThisThread(), tally, wireLength, nullptr);
    tally.addTo(mSession->metrics());
    if (sent && sentBytes)
        *sentBytes = static_cast<std::int32_t>(wireLength);
}

class CTransportLayer::CFanOut final : public IPacketFanOut
{
public:
    void sendToEach(const CPacketWriter& packet, const std::vector<INetworkConnection*>& connections) override
    {
        if (connections.empty())
            return;
        CSentTally tally;
        sendToAllBut(packet, nullptr, connections, tally);
        tallyOf(connections, tally);
    }

    void sendEachToAllBut(const std::vector<CRelay>& relays,
                          const std::vector<INetworkConnection*>& connections) override
    {
        if (relays.empty() || connections.empty())
            return;
        CSentTally tally;
        try
        {
            sendTogether(relays, connections, tally);
        }
        catch (const std::bad_alloc&)
        {
            // No room to keep the relays: each goes on its own. Nothing was sent yet.
            for (const CRelay& relay : relays)
                sendToAllBut(*relay.mPacket, relay.mExcept, connections, tally);
        }
        tallyOf(connections, tally);
    }

private:
    // Every connection of the session is one of ours (see IPacketFanOut), and of one thread.
    static CTransportLayer& ours(INetworkConnection* connection) { return *static_cast<CTransportLayer*>(connection); }
    static void tallyOf(const std::vector<INetworkConnection*>& connections, const CSentTally& tally)
    {
        // One session for all: the network thread's.
        tally.addTo(ours(connections.front()).mSession->metrics());
    }

    static void sendToAllBut(const CPacketWriter& packet, const INetworkConnection* except,
                             const std::vector<INetworkConnection*>& connections, CSentTally& tally)
    {
        CSharedFrameWriter& writer = CSharedFrameWriter::forThisThread();
        CRelayNote note(ours(connections.front()).mReactor.relayLog());
        // With a scene of a few thousand clients, the recipients' states and their outputs' tails
        // are out of the cache by the next relay, and each deliver would wait for them in turn.
        // So the loop asks for them ahead: the state kAhead * 2 recipients on, the tail (whose
        // place is in that state) kAhead on. Only hints: every recipient lives until the relay
        // ends (a failed send is removed later), and what deliver does is unchanged.
        constexpr std::size_t kAhead = 4;
        const std::size_t count = connections.size();
        for (std::size_t i = 0; i < count; ++i)
        {
            if (i + 2 * kAhead < count)
                ours(connections[i + 2 * kAhead]).prefetchState();
            if (i + kAhead < count)
                ours(connections[i + kAhead]).mOutput.prefetchTail();
            if (connections[i] == except)
                continue;
            std::size_t wireLength = 0;
            ours(connections[i]).deliver(packet, writer, tally, wireLength, &note);
        }
    }

    // Each relay is enciphered and escaped once, up front, and kept; then each connection gets
    // its frames of all of them in a row, so that its state and its output's tail are fetched
    // once, and its frames are written one behind the other. A packet that no frame holds is not
    // kept and is refused to each connection in its place, as sendToEach refuses it. Throws
    // std::bad_alloc before anything is sent.
    static void sendTogether(const std::vector<CRelay>& relays, const std::vector<INetworkConnection*>& connections,
                             CSentTally& tally)
    {
        CSharedFrameWriter& writer = CSharedFrameWriter::forThisThread();
        CRelayLog& log = ours(connections.front()).mReactor.relayLog();
        std::vector<CSharedFrameWriter::CKept> kept(relays.size());
        std::vector<std::uint8_t> isKept(relays.size(), 0);
        std::deque<CRelayNote> notes;
        for (std::size_t j = 0; j < relays.size(); ++j)
        {
            notes.emplace_back(log);
            try
            {
                writer.prepare(*relays[j].mPacket);
            }
            catch (const CFrameTooLong&)
            {
                continue;
            }
            writer.keep(kept[j]);
            isKept[j] = 1;
        }
        const std::size_t count = connections.size();
        for (std::size_t i = 0; i < count; ++i)
        {
            if (i + 2 < count)
                ours(connections[i + 2]).prefetchState();
            if (i + 1 < count)
                ours(connections[i + 1]).mOutput.prefetchTail();
            CTransportLayer& connection = ours(connections[i]);
            for (std::size_t j = 0; j < relays.size(); ++j)
            {
                const CRelay& relay = relays[j];
                if (relay.mExcept == connections[i])
                    continue;
                std::size_t wireLength = 0;
                if (isKept[j])
                {
                    CKeptFrames frames(writer, kept[j], relay.mPacket->getSerial());
                    connection.deliver(*relay.mPacket, frames, tally, wireLength, &notes[j]);
                }
                else
                    connection.deliver(*relay.mPacket, writer, tally, wireLength, &notes[j]);
            }
        }
    }
};

IPacketFanOut& CTransportLayer::fanOut()
{
    static CFanOut fanOut;
    return fanOut;
}

void CTransportLayer::sendLine(const std::string& text)
{
    if (mOutput.stopped())
        return;
    std::vector<std::uint8_t> line(text.begin(), text.end());
    line.push_back(13);
    outputOrFail([&] { return mOutput.append(line.data(), line.size()); });
}

inline bool CTransportLayer::extendOpenRange(std::uint64_t index, const CPacketWriter& packet)
{
    const auto size = static_cast<std::size_t>(packet.getSize());
    return mRanges.mOpen && mOutput.lastSource() == mRanges.mOpen &&
           mRanges.mOwed + size <= CRelayRange::COwner::kMaxOwed && mRanges.extend(index, size);
}

bool CTransportLayer::holdBehind(const CPacketWriter& packet, CRelayNote* relay)
{
    if (mReactor.coalescePositions())
    {
        if (relay && relay->mPosition < 0)
        {
            std::uint32_t sender = 0;
            relay->mPosition = CSession::isPositionRelay(packet.getData(), static_cast<std::size_t>(packet.getSize()), sender);
        }
        if ((!relay || relay->mPosition) && holdPosition(packet))
            return true;
    }
    if (!relay)
        return false;
    // The usual case in a storm: the relay is in the log already, and the client's open range
    // only grows by it; the checks of holdRelay held when the range was begun.
    if (relay->mLogged == CRelayNote::tLogged::Logged && extendOpenRange(relay->mIndex, packet))
        return true;
    return holdRelay(packet, *relay);
}

bool CTransportLayer::holdRelay(const CPacketWriter& packet, CRelayNote& relay)
{
    // Only what would wait behind a source waits in a range: a front that is merely large goes
    // out at the pass end, and framing the relay now is cheaper than later. Only a frame that is
    // sure to be built waits: a packet that no frame holds, or a connection that takes no frame,
    // fails the send now, with its line in the relay's own log block.
    const auto size = static_cast<std::size_t>(packet.getSize());
    if (!mOutput.sourceUnderWay() || relay.mLogged == CRelayNote::tLogged::Refused ||
        (mConnectionType != Native && mConnectionType != Http) ||
        size > CNativeFrameWriter::kMaxPacket || mRanges.mOwed + size > CRelayRange::COwner::kMaxOwed)
        return false;
    try
    {
        if (relay.mLogged == CRelayNote::tLogged::Not)
        {
            relay.mLogged = CRelayNote::tLogged::Refused;  // until it is in
            if (!relay.mLog.add(packet, relay.mIndex))
                return false;
            relay.mLogged = CRelayNote::tLogged::Logged;
        }
        if (extendOpenRange(relay.mIndex, packet))
            return true;
        // Where the relay would have gone.
        mOutput.sendFrom(std::make_unique<CRelayRange>(relay.mLog, mRanges, relay.mIndex, size));
        return true;
    }
    catch (const std::bad_alloc&)
    {
        // Sent at once, as to a reader that keeps up.
    }
    return false;
}

bool CTransportLayer::holdPosition(const CPacketWriter& packet)
{
    std::uint32_t sender = 0;
    if (!CSession::isPositionRelay(packet.getData(), static_cast<std::size_t>(packet.getSize()), sender))
        return false;
    try
    {
        auto* open = dynamic_cast<CPendingPositions*>(mOutput.lastSource());
        std::unique_ptr<CPendingPositions> source;
        if (!open)
        {
            source = std::make_unique<CPendingPositions>(mHeldPositions);
            open = source.get();
        }
        switch (open->put(sender, packet.getData()))
        {
        case CPendingPositions::tPut::Replaced:
            mSession->metrics().mPositionsCoalesced.add(1);
            return true;
        case CPendingPositions::tPut::Added:
            if (source)
                mOutput.sendFrom(std::move(source));  // where the relay would have gone
            return true;
        case CPendingPositions::tPut::Full:
            return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        // Sent at once, as to a reader that keeps up.
    }
    return false;
}

void CTransportLayer::sendFrom(std::unique_ptr<IPacketSource> source)
{
    mOutput.sendFrom(std::move(source));
}

void CTransportLayer::logSendError(const Poco::Exception& e)
{
    if (mConnectionType == Http)
        log(Poco::Message::PRIO_CRITICAL, CLogger::format("[%s]: Exception while sending.", idText().c_str()));
    else
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Exception while sending: %s", idText().c_str(),
                                                         e.displayText().c_str()));
}


void CTransportLayer::failSend()
{
    mOutput.stop();
    mSession->scheduleDisconnect(mClientId, tJoinLeaveAction::Disappear);
}

void CTransportLayer::onWritable()
{
    LogSeparatorGuard guard(getLogger());
    mOutput.onNotice();
    try
    {
        mOutput.onWritable();
        return;
    }
    catch (const Poco::Exception& e)
    {
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Exception while sending: %s", idText().c_str(),
                                                         e.displayText().c_str()));
    }
    endConnection(tJoinLeaveAction::Disappear);
}

void CTransportLayer::outputFailed(const Poco::Exception& e)
{
    // The block of this failure: its line, then the removal's lines.
    LogSeparatorGuard guard(getLogger());
    logSendError(e);
    failSend();
    mSession->runPendingDisconnects();  // destroys this object
}

void CTransportLayer::publishWaiting(std::size_t now)
{
    // Once per pass that sent, not per frame: the monitor needs no finer figure.
    mSession->metrics().mOutputBytesWaiting.add(static_cast<std::uint64_t>(now) -
                                                static_cast<std::uint64_t>(mPublishedWaiting));
    mPublishedWaiting = now;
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
