#pragma once

#include "core/CRefPtr.h"
#include "core/ProtocolEnums.h"
#include "session/INetworkConnection.h"
#include "transport/CNetworkReactor.h"
#include "transport/COutputQueue.h"
#include "transport/COutputTrimmer.h"
#include "transport/CReceiveArea.h"
#include "transport/IFraming.h"

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CLogger;
class CSession;
class IServerApplication;

// The server's object for one accepted TCP connection: its life, its receive, the dispatch of
// its packets to the session, its output and what happens when any of them fails.
//
// Life: the acceptor creates it with `new` on the network thread; it registers its handlers with
// the reactor, announces its client to the session (CSession::addClient) and from then on owns
// itself. It deletes itself when the connection ends: when the peer closes, a receive, a frame or
// a packet fails, or the reactor sends its shutdown or error notice (each reports the client lost
// with CSession::onClientDisconnected first), and when the session calls close(). A packet whose
// handling removes the client (CSession::handlePacket returns true) has destroyed it already.
//
// Connection kind: the first three bytes decide it once. 'h' CR LF is the native protocol
// (CNativeFraming); anything else is a client tunnelling through HTTP (CHttpTunnel). The framing
// cuts the received bytes into packets and wraps every outgoing frame; this object hands the
// packets to the session one at a time. A rejected HTTP request is logged at critical priority and
// ends the connection (client lost with Disappear); bytes that break the framing end it like a
// broken frame.
//
// Memory: received bytes go to the network thread's receive buffer; between two reads the
// connection keeps only the bytes of a frame or request that waits for more (CReceiveArea).
//
// Sending never blocks the network thread, and costs few system calls. A sent frame (for an HTTP
// client, the frame's chunk, with the reply's header in front of the first) is appended to the
// connection's output (COutputQueue), which goes to the non-blocking socket once, at the end of
// the reactor pass that produced it: all frames of the pass for one client leave in one send.
// Output that reaches kFlushEarly bytes within a pass is sent at once, so a busy pass holds
// little memory. Whatever the socket does not take waits, in order, for the reactor's writable
// notices; every frame goes out whole or the client is dropped. Beyond what the kernel's socket
// buffers hold, the output keeps at most kMaxUnsent bytes for a reader that falls behind, while
// a client that stops reading reaches the bound within seconds of traffic. Passing it is a failed
// send, like a socket error while sending: the connection marks itself closing (later sends do
// nothing, queued output is dropped) and queues its client with CSession::scheduleDisconnect. A
// failure during a packet's handling is removed at the end of that packet; one found at the end
// of a pass is logged in a block of its own and removed there and then
// (CSession::runPendingDisconnects). A socket error while sending on a writable notice ends the
// connection at once. A packet too long for any receiver's frame is never sent: it is logged at
// critical priority and is a failed send too.
//
// Packet sources (sendFrom): a source is asked for about kSourceBudget bytes of packets whenever
// the output has drained below kSourceLowMark (when it is handed over, and at the end of a pass or
// on a writable notice), so what it tells grows the output by a bounded step at a time and never
// counts against kMaxUnsent. Packets and lines sent while a source is producing wait behind its
// last packet, in order, and do count. Sources follow each other in the order they were handed
// over; each is destroyed after its last packet, or with the connection.
//
// Overload: while the network thread is behind (COverloadWatch), an avatar position of a logged-in
// client that a later one of the same read replaces is dropped before the session sees it
// (CPositionCoalescer).
//
// Frames are built by the network thread's CSharedFrameWriter: a relay to many clients is
// enciphered and escaped once.
//
// Everything runs on the network thread (the reactor's); no locks. Nothing throws to the session
// or the reactor.
class CTransportLayer : public INetworkConnection,
                        private CNetworkReactor::IPassEndHandler,
                        private COutputTrimmer::IClient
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
    // A packet source is asked for more while less than this waits in the output, ...
    static constexpr std::size_t kSourceLowMark = std::size_t(16) << 10;
    // ... for about this many bytes of packets at a time.
    static constexpr std::size_t kSourceBudget = std::size_t(16) << 10;
    // What the sources of all connections of a network thread may give in one pass. Beyond it
    // they wait for a later pass (their connections stay watched for writability), so that a
    // storm of newcomers being told a large scene cannot hold up the logins and relays that the
    // same passes handle.
    static constexpr std::size_t kSourcesPerPass = std::size_t(1) << 20;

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
    void sendFrom(std::unique_ptr<IPacketSource> source) override;

    // Reactor handlers.
    void onReadable();
    void onWritable();
    void onShutdown();
    void onError();

    std::int32_t getConnectionType() const { return mConnectionType; }
    std::uint32_t getClientId() const { return mClientId; }
    CLogger& getLogger() const;
    // The output's storage now (for memory accounting and tests).
    std::size_t outputCapacity() const { return mOut.capacity(); }
    // Bytes waiting to be sent: the output and what waits behind packet sources.
    std::size_t waiting() const { return mOut.pending() + mHeldBytes; }

    // "not yet detected", "ZEVUV", "HTTP", "illegal encoding", or "[invalid value<n>]".
    static std::string connectionTypeName(std::int32_t type);
    // Raw bytes for log lines: "<<<", each byte as itself when printable, '<' as "<(>", '>' as
    // "<)>", others as "<hh>" in lowercase hex, then ">>>".
    static std::string dumpBytes(const std::uint8_t* bytes, std::size_t length);

private:
    // A packet source and the counted bytes sent after it was handed over, before the next one.
    struct CBurst
    {
        std::unique_ptr<IPacketSource> mSource;
        std::vector<std::uint8_t> mHeld;
    };

    // Only the object itself ends its life.
    virtual ~CTransportLayer();

    // The receive step of onReadable. May end the connection (this object no longer exists
    // then); throws for a failed receive, a broken frame and whatever the session throws for a
    // bad packet, with this object still alive.
    void receive();
    // Settles the connection type, and with it the framing, once the first three bytes are in;
    // it never changes again.
    void detectConnectionType();
    // Hands every complete packet to the session. Returns false when this object no longer
    // exists: the session removed the client, or a rejected request ended the connection.
    bool deliverPackets();
    // The same while the network thread is behind: the read's packets are collected and handed
    // on together, without the positions that a later one of the read replaces.
    bool deliverCoalesced();
    // A rejected request: its critical line, and the connection ends (this object is gone).
    void rejectRequest();
    // The connection ended by itself: report the client lost and delete this object.
    void endConnection(tJoinLeaveAction action);
    // A send that failed or could not be made: sends stop, the session removes the client soon.
    void failSend();
    // The log line of a socket error while sending: a warning with the error for a native
    // client, a critical line without it for an HTTP client.
    void logSendError(const Poco::Exception& e);

    // Appends bytes to the output, or behind the current packet source; they go at the end of
    // the pass (or now, past kFlushEarly). Returns false, appending nothing, when the counted
    // bytes would pass kMaxUnsent even after the socket took what it takes now. Throws the socket
    // library's exception.
    bool transmit(const std::uint8_t* data, std::size_t length);
    // transmit, and a failed send with its log line when it fails or throws.
    bool transmitOrFail(const std::uint8_t* data, std::size_t length);
    // Sends as much of the output as the socket takes now. Throws the socket library's exception.
    void flush();
    // Makes sure the output is sent at the end of this pass.
    void sendAtPassEnd();
    // Asks the packet sources for more while the output is low.
    void produce();
    // What the sources of this thread may still give in the current pass (kSourcesPerPass).
    std::size_t& sourceAllowance() const;
    void watchWritable(bool on);
    // The end of the pass in which output was appended: sends it, and keeps the output's storage
    // for the next pass. A socket error is a failed send that is logged and removed at once (this
    // object no longer exists then).
    void onPassEnd() override;
    // Adds the change of this connection's waiting bytes to the session's published total.
    void publishWaiting(std::size_t now);
    // A later pass has ended: frees the output's storage when it sent nothing since.
    bool trimOutput() override;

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
    std::unique_ptr<IFraming> mFraming;  // made with the connection type, before any packet
    COutputQueue mOut{kMaxUnsent};
    std::deque<CBurst> mBursts;  // the front one produces
    std::size_t mHeldBytes = 0;  // in all mBursts' mHeld
    bool mProducing = false;     // a source's produce is running: its packets are not counted
    COutputTrimmer& mTrimmer;  // the network thread's
    bool mWatchingWritable = false;
    bool mPassEndQueued = false;
    bool mTrimWatched = false;  // the trimmer asks trimOutput at the end of a later pass
    std::size_t mPublishedWaiting = 0;  // this connection's part of the session's published total
};
