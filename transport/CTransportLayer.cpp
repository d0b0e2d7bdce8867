#include "transport/CTransportLayer.h"

#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "session/CClientIdPool.h"
#include "session/CSession.h"
#include "session/IServerApplication.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CSharedFrameWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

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
    : mSocket(socket), mReactor(reactor), mApp(&app), mSession(sessionOf(app)), mPeerAddress(peerText(socket))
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
    if (mPassEndQueued)
        mReactor.cancelPassEnd(*this);  // output not sent yet goes with the connection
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
    // A full area holds a frame that can never end: that ends the connection like a peer that
    // closed in the middle of a frame.
    const std::size_t room = mArea.room();
    const int n = room == 0 ? 0 : mSocket.receiveBytes(mArea.space(), static_cast<int>(room), 0);
    if (n < 0)
        return;  // readiness without data on the non-blocking socket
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
        return;
    case Native:
        parseNativeFrames();
        return;
    case Http:
        parseHttpRequests();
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
    mConnectionType = std::equal(start, start + CNativeFrameCodec::kPreambleSize, CNativeFrameCodec::kPreamble)
                          ? Native
                          : Http;
}

void CTransportLayer::parseNativeFrames()
{
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    while (mReader.nextPacket(data, size))
    {
        CPacketReader packet(data, static_cast<std::int32_t>(size));
        mSession->addPacketsReceived(1, Native);
        if (mSession->handlePacket(mClientId, packet))
            return;  // the session removed the client: this object is gone
    }
}

void CTransportLayer::parseHttpRequests()
{
    // The reply can be written from the first packet on.
    if (mEncoder.isNull())
        mEncoder = new CHttpEncoder;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    for (;;)
    {
        switch (mHttpReader.next(data, size))
        {
        case CHttpRequestReader::tStep::Packet:
        {
            CPacketReader packet(data, static_cast<std::int32_t>(size));
            mSession->addPacketsReceived(1, Http);
            if (mSession->handlePacket(mClientId, packet))
                return;  // the session removed the client: this object is gone
            break;
        }
        case CHttpRequestReader::tStep::NeedMore:
            return;
        case CHttpRequestReader::tStep::HeaderRejected:
            rejectHttpRequest("Client has sent unsupported HTTP header or there was an error decoding it. "
                              "Disconnecting.  Connectoin Type<%s>  Client<%s>  Packet<%s>.");
            return;
        case CHttpRequestReader::tStep::BodyRejected:
            // No brackets around the dump in this line, unlike the header's.
            rejectHttpRequest("Client has sent unsupported HTTP body or there was an error decoding it. "
                              "Disconnecting.  Connectoin Type<%s>  Client<%s>  Packet%s.");
            return;
        }
    }
}

void CTransportLayer::rejectHttpRequest(const char* format)
{
    log(Poco::Message::PRIO_CRITICAL,
        CLogger::format(format, connectionTypeName(mConnectionType).c_str(), mPeerAddress.c_str(),
                        dumpBytes(mHttpReader.rejectedHeader(), mHttpReader.rejectedHeaderLength()).c_str()));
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
        flush();  // a last chance for queued frames, such as the Quit packet
    }
    catch (...)
    {
        // The connection ends anyway.
    }
    delete this;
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
        frame = CSharedFrameWriter::forThisThread().build(packet.getData(), static_cast<std::size_t>(packet.getSize()),
                                                         trailer, length);
    }
    catch (const CFrameTooLong&)
    {
        log(Poco::Message::PRIO_CRITICAL,
            CLogger::format("[%s]: Cannot send packet of %d bytes: a frame holds at most %u bytes.", idText().c_str(),
                            static_cast<int>(packet.getSize()), static_cast<unsigned>(CNativeFrameWriter::kMaxPacket)));
        failSend();
        return;
    }
    switch (mConnectionType)
    {
    case Native:
        sendNative(frame, length, sentBytes);
        return;
    case Http:
        sendHttp(frame, length, sentBytes);
        return;
    default:
        log(Poco::Message::PRIO_CRITICAL,
            mConnectionType == NotYetDetected
                ? "Cannot send packet to client before we have recieved a packet from client."
            : mConnectionType == IllegalEncoding
                ? "Cannot send packet because conection type is not valid (neither HTTP nor ZEVUV)."
                : "Cannot send packet because connection type is corrupted.");
        failSend();
        return;
    }
}

void CTransportLayer::sendNative(const std::uint8_t* frame, std::size_t length, std::int32_t* sentBytes)
{
    mSession->addBytesSent(static_cast<std::int32_t>(length), Native);
    try
    {
        if (!transmitOrFail(frame, length))
            return;
    }
    catch (const Poco::Exception& e)
    {
        logSendError(e);
        failSend();
        return;
    }
    if (sentBytes)
        *sentBytes = static_cast<std::int32_t>(length);
}

void CTransportLayer::sendHttp(const std::uint8_t* frame, std::size_t length, std::int32_t* sentBytes)
{
    // The whole chunk, with the reply's header in front of the first, joins the output in one
    // piece: a chunk that went out in part would break the reply for every later frame.
    mEncoder->write(frame, length);
    const std::size_t n = mEncoder->getBufferSize();
    mSession->addBytesSent(static_cast<std::int32_t>(n), Http);
    bool sent = false;
    try
    {
        sent = transmitOrFail(mEncoder->getBufferData(), n);
    }
    catch (const Poco::Exception& e)
    {
        mEncoder->clearBuffer();
        logSendError(e);
        failSend();
        return;
    }
    mEncoder->clearBuffer();
    if (sent && sentBytes)
        *sentBytes = static_cast<std::int32_t>(n);
}

void CTransportLayer::logSendError(const Poco::Exception& e)
{
    if (mConnectionType == Http)
        log(Poco::Message::PRIO_CRITICAL, CLogger::format("[%s]: Exception while sending.", idText().c_str()));
    else
        log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Exception while sending: %s", idText().c_str(),
                                                         e.displayText().c_str()));
}

void CTransportLayer::sendLine(const std::string& text)
{
    if (mClosing)
        return;
    std::vector<std::uint8_t> line(text.begin(), text.end());
    line.push_back(13);
    try
    {
        transmitOrFail(line.data(), line.size());
    }
    catch (const Poco::Exception& e)
    {
        logSendError(e);
        failSend();
    }
}

bool CTransportLayer::transmitOrFail(const std::uint8_t* data, std::size_t length)
{
    if (transmit(data, length))
        return true;
    log(Poco::Message::PRIO_WARNING, CLogger::format("[%s]: Client does not read: %u bytes wait to be sent.",
                                                     idText().c_str(), static_cast<unsigned>(pending())));
    failSend();
    return false;
}

void CTransportLayer::failSend()
{
    mClosing = true;
    mSession->scheduleDisconnect(mClientId, tJoinLeaveAction::Disappear);
}

void CTransportLayer::onWritable()
{
    LogSeparatorGuard guard(getLogger());
    if (mClosing)
    {
        watchWritable(false);  // the session is about to remove the client
        return;
    }
    try
    {
        flush();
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
        return;
    }
    catch (const Poco::Exception& e)
    {
        // The block of this failure: its line, then the removal's lines.
        LogSeparatorGuard guard(getLogger());
        logSendError(e);
        failSend();
        mSession->runPendingDisconnects();  // destroys this object
    }
}

bool CTransportLayer::transmit(const std::uint8_t* data, std::size_t length)
{
    if (pending() + length > kMaxUnsent)
    {
        flush();  // what the socket takes now does not count against the bound
        if (pending() + length > kMaxUnsent)
            return false;
    }
    if (mOutHead != 0 && mOutHead >= mOut.size() - mOutHead)
    {
        // The sent part is at least as long as the rest: moving the rest costs less than the
        // sends that made it.
        mOut.erase(mOut.begin(), mOut.begin() + static_cast<std::ptrdiff_t>(mOutHead));
        mOutHead = 0;
    }
    mOut.insert(mOut.end(), data, data + length);
    if (pending() >= kFlushEarly)
        flush();
    else if (!mPassEndQueued && !mWatchingWritable)  // a writable notice sends it otherwise
    {
        mReactor.callAtPassEnd(*this);
        mPassEndQueued = true;
    }
    return true;
}

void CTransportLayer::flush()
{
    if (mOutHead < mOut.size())
        mOutHead += sendSome(mOut.data() + mOutHead, mOut.size() - mOutHead);
    if (mOutHead == mOut.size())
    {
        // A burst's buffer is not kept by a connection that has gone quiet.
        if (mOut.capacity() > kKeptOutputRoom)
            std::vector<std::uint8_t>().swap(mOut);
        else
            mOut.clear();
        mOutHead = 0;
        watchWritable(false);
    }
    else
        watchWritable(true);
}

std::size_t CTransportLayer::sendSome(const std::uint8_t* data, std::size_t length)
{
    // Straight to the system, not through the socket library, which throws for a socket that
    // would block: on a busy server that is a common case, and not an error.
    const int fd = mSocket.impl()->sockfd();
    std::size_t sent = 0;
    while (sent < length)
    {
        const ssize_t n = ::send(fd, data + sent, length - sent, kSendFlags);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            CSocketError::raise(errno);
        break;  // the socket takes no more now
    }
    return sent;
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
