#pragma once

#include "core/CRefPtr.h"
#include "core/ProtocolEnums.h"
#include "session/INetworkConnection.h"
#include "transport/CHttpEncoder.h"
#include "transport/CHttpRequestReader.h"
#include "transport/CNativeFrameReader.h"
#include "transport/CNetworkReactor.h"
#include "transport/CReceiveArea.h"

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CLogger;
class CSession;
class IServerApplication;

// The server's object for one accepted TCP connection.
//
// Life: the acceptor creates it with `new` on the network thread; it registers its handlers with
// the reactor, announces its client to the session (CSession::addClient) and from then on owns
// itself. It deletes itself when the connection ends: when the peer closes, a receive, a frame or
// a packet fails, or the reactor sends its shutdown or error notice (each reports the client lost
// with CSession::onClientDisconnected first), and when the session calls close(). A packet whose
// handling removes the client (CSession::handlePacket returns true) has destroyed it already.
//
// Connection kind: the first three bytes decide it once. 'h' CR LF is the native protocol, whose
// frames this object cuts, deciphers and hands to the session one packet at a time. Anything else
// is a client tunnelling through HTTP: it uploads its packets as text in POST requests
// (CHttpRequestReader) and receives the same frames a native client gets, as the chunks of one
// HTTP reply that stays open as long as the connection (CHttpEncoder). A request that is not a
// POST, or whose Content-Length body is no packet, is logged at critical priority and ends the
// connection (client lost with Disappear); malformed line ends, chunk coding or packet text end
// it like a broken frame.
//
// Sending never blocks the network thread, and costs few system calls. A sent frame (for an HTTP
// client, the frame's chunk, with the reply's header in front of the first) is appended to the
// connection's output, which goes to the non-blocking socket once, at the end of the reactor pass
// that produced it: all frames of the pass for one client leave in one send. Output that reaches
// kFlushEarly bytes within a pass is sent at once, so a busy pass holds little memory. Whatever
// the socket does not take waits, in order, for the reactor's writable notices; every frame goes
// out whole or the client is dropped. Beyond what the kernel's socket buffers hold, the output
// keeps at most kMaxUnsent bytes: a login burst of hundreds of packets fits many times over,
// while a client that stops reading reaches the bound within seconds of traffic. Passing it is a
// failed send, like a socket error while sending: the connection marks itself closing (later
// sends do nothing, queued output is dropped) and queues its client with
// CSession::scheduleDisconnect. A failure during a packet's handling is removed at the end of
// that packet; one found at the end of a pass is logged in a block of its own and removed there
// and then (CSession::runPendingDisconnects). A socket error while sending on a writable notice
// ends the connection at once. A packet too long for any receiver's frame is never sent: it is
// logged at critical priority and is a failed send too.
//
// Frames are built by the network thread's CSharedFrameWriter: a relay to many clients is
// enciphered and escaped once.
//
// Everything runs on the network thread (the reactor's); no locks. Nothing throws to the session
// or the reactor.
class CTransportLayer : public INetworkConnection, private CNetworkReactor::IPassEndHandler
{
public:
    // Values of the connection type, also the kind of the session's traffic counters.
    enum : std::int32_t
    {
        NotYetDetected = 0,
        Native = 1,
        Http = 2,
        IllegalEncoding = 3,
    };

    // The most bytes that may wait for a slow reader before the send counts as failed.
    static constexpr std::size_t kMaxUnsent = std::size_t(1) << 20;
    // Output of one pass beyond which it is sent before the pass ends.
    static constexpr std::size_t kFlushEarly = std::size_t(64) << 10;
    // The most output room an idle connection keeps between passes. A relay pass needs far less;
    // a login burst needs more once, and keeping its room would cost every quiet client tens of KiB.
    static constexpr std::size_t kKeptOutputRoom = std::size_t(4) << 10;

    // Called by the acceptor for an accepted socket, on the reactor's thread. Reseeds the shared
    // random generator (CSharedRandom: frame trailers and the Hello reply draw from it). Throws
    // std::logic_error when the application has no session, and the socket library's exception
    // when the socket options cannot be set; nothing is registered or announced then.
    CTransportLayer(Poco::Net::StreamSocket& socket, CNetworkReactor& reactor, IServerApplication& app);
    CTransportLayer(const CTransportLayer&) = delete;
    CTransportLayer& operator=(const CTransportLayer&) = delete;

    // INetworkConnection.
    void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool broadcast) override;
    void close() override;
    // The text and one CR, unframed, through the same ordered output. Passing the output bound,
    // or a socket error when the output is sent early, is a failed send.
    void sendLine(const std::string& text) override;

    // Reactor handlers.
    void onReadable();
    void onWritable();
    void onShutdown();
    void onError();

    std::int32_t getConnectionType() const { return mConnectionType; }
    std::uint32_t getClientId() const { return mClientId; }
    CLogger& getLogger() const;

    // "not yet detected", "ZEVUV", "HTTP", "illegal encoding", or "[invalid value<n>]".
    static std::string connectionTypeName(std::int32_t type);
    // Raw bytes for log lines: "<<<", each byte as itself when printable, '<' as "<(>", '>' as
    // "<)>", others as "<hh>" in lowercase hex, then ">>>".
    static std::string dumpBytes(const std::uint8_t* bytes, std::size_t length);

private:
    // Only the object itself ends its life.
    virtual ~CTransportLayer();

    // The receive step of onReadable. May end the connection (this object no longer exists
    // then); throws for a failed receive, a broken frame and whatever the session throws for a
    // bad packet, with this object still alive.
    void receive();
    // Settles the connection type once the first three bytes are in; it never changes again.
    void detectConnectionType();
    // Hands every complete frame's packet to the session, stopping at once when the session
    // removed the client (and so destroyed this object).
    void parseNativeFrames();
    // The same for the packets of complete HTTP requests; a rejected request ends the
    // connection.
    void parseHttpRequests();
    // A rejected request: its critical line (the format takes the connection type, the peer and
    // the dump of the header bytes), then the connection ends. This object no longer exists.
    void rejectHttpRequest(const char* format);
    // The connection ended by itself: report the client lost and delete this object.
    void endConnection(tJoinLeaveAction action);
    // A send that failed or could not be made: sends stop, the session removes the client soon.
    void failSend();
    // The log line of a socket error while sending: a warning with the error for a native
    // client, a critical line without it for an HTTP client.
    void logSendError(const Poco::Exception& e);
    // Hands a built frame to the socket; on success the caller's count (if any) receives its
    // length. A socket error or the output bound is a failed send.
    void sendNative(const std::uint8_t* frame, std::size_t length, std::int32_t* sentBytes);
    // The same for an HTTP client: the frame goes out as the next chunk of its reply.
    void sendHttp(const std::uint8_t* frame, std::size_t length, std::int32_t* sentBytes);

    // Appends bytes to the output, to be sent at the end of the pass (or now, past kFlushEarly).
    // Returns false, appending nothing, when the output would pass kMaxUnsent even after the
    // socket took what it takes now. Throws the socket library's exception.
    bool transmit(const std::uint8_t* data, std::size_t length);
    // transmit, and a failed send with a warning when the output would pass its bound.
    bool transmitOrFail(const std::uint8_t* data, std::size_t length);
    // Sends as much of the output as the socket takes now, and watches for writability while
    // some is left. Throws the socket library's exception.
    void flush();
    // What the socket takes without blocking (0 when it would block). Throws the socket
    // library's exception for any other error.
    std::size_t sendSome(const std::uint8_t* data, std::size_t length);
    void watchWritable(bool on);
    std::size_t pending() const { return mOut.size() - mOutHead; }
    // The end of the pass in which output was appended: sends it. A socket error is a failed
    // send that is logged and removed at once (this object no longer exists then).
    void onPassEnd() override;

    // Logs through the application's logger; a failure of the logger is swallowed, so that
    // logging never interrupts the receive, send or end of a connection.
    void log(Poco::Message::Priority priority, const std::string& text) const noexcept;
    std::string idText() const;

    Poco::Net::StreamSocket mSocket;
    CNetworkReactor& mReactor;
    IServerApplication* mApp;  // never null once constructed
    CSession* mSession;
    std::string mPeerAddress;
    bool mClosing = false;
    std::int32_t mConnectionType = NotYetDetected;
    std::uint32_t mClientId = 0;
    CReceiveArea mArea;
    CNativeFrameReader mReader{mArea};
    CHttpRequestReader mHttpReader{mArea};
    CRefPtr<CHttpEncoder> mEncoder;  // made by the read that finds the client speaks HTTP, before any send to it
    std::vector<std::uint8_t> mOut;  // bytes from mOutHead on wait for the socket
    std::size_t mOutHead = 0;
    bool mWatchingWritable = false;
    bool mPassEndQueued = false;
};
