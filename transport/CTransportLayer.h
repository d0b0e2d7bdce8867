#pragma once

#include "core/CRefPtr.h"
#include "core/ProtocolEnums.h"
#include "session/INetworkConnection.h"
#include "transport/CConnectionLimits.h"
#include "transport/CNetworkReactor.h"
#include "transport/CConnectionOutput.h"
#include "transport/CSocketByteStream.h"
#include "transport/CReceiveArea.h"
#include "transport/CRelayLog.h"
#include "transport/IFraming.h"

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>
#include <Poco/Net/StreamSocket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CLogger;
struct CServerMetrics;
class CSession;
class CSharedFrameWriter;
class IPacketFanOut;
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
// Sending: a sent frame (for an HTTP client, the frame's chunk, with the reply's header in front
// of the first) and a sent line go to the connection's output (CConnectionOutput), which holds
// them in order with the packet sources (sendFrom), sends them at the end of the pass or as the
// socket drains, through the connection's byte stream, and keeps the bound for a reader that falls
// behind. Every frame goes out whole or the client is dropped. Passing the bound is a failed send,
// like a socket error while sending: the connection marks itself closing (later sends do nothing,
// queued output is dropped) and queues its client with CSession::scheduleDisconnect. A failure
// during a packet's handling is removed at the end of that packet; one found at the end of a pass
// is logged in a block of its own and removed there and then (CSession::runPendingDisconnects). A
// socket error while sending on a writable notice ends the connection at once. A packet too long
// for any receiver's frame is never sent: it is logged at critical priority and is a failed send
// too. close() sends what waits as far as the socket takes it now (see INetworkConnection).
//
// Overload: while the network thread is behind (COverloadWatch), an avatar position of a logged-in
// client that a later one of the same read replaces is dropped before the session sees it
// (CPositionCoalescer).
//
// Slow readers: while the output is behind (CConnectionOutput::behind), the relays of avatar
// positions wait in a packet source instead of the output, one per sender (CPendingPositions): a
// newer relay of the same sender takes the place of one that still waits, which is counted with
// the coalesced positions. A reader that falls behind on positions alone is never cut off for
// them. Any other relay through the fan-out waits in a range over the network thread's relay log
// (CRelayRange) instead of being framed and copied into the output: kept once for all the readers
// that are behind, it is framed for each as its socket drains, and never for one that leaves
// first. Ranges owe at most CRelayRange::COwner::kMaxOwed; past it relays go to the output, where
// the bound for a reader that falls behind counts them. A packet to this client alone always goes
// to the output, in its place.
//
// Frames are built by the network thread's CSharedFrameWriter: a relay to many clients is
// enciphered and escaped once, and a native client's frame is written straight into its output.
// A relay reaches its recipients through one call (fanOut), which runs sendPacket's own steps
// for each of them without a virtual call and adds to the traffic counters once per relay.
// Relays sent together (IPacketFanOut::sendEachToAllBut) are enciphered once each and go
// recipient by recipient, so that a recipient's state and its output's tail are fetched once for
// all of them.
//
// Held input: while the session waits for its client's credential check (holdInput), or the
// client is over its packet rate (CConnectionLimits), the connection hands no packet to the
// session and reads no more of its socket, so the kernel's buffers and then the peer's TCP
// window hold what follows. Packets read already but not handed on wait in the receive area, in
// order. Each reason holds on its own (a mask); when the last is lifted, what waits is handed on
// and reading goes on. During a credential check the peer's hang-up is still watched, so that a
// client that leaves is removed at once (with Leave; what it sent behind its login goes with it);
// a client over its rate is read on when it has tokens, and nothing it sent is lost.
//
// Limits (CConnectionLimits, when the acceptor gives one): a connection that sends no first
// packet within the hello time-out, or does not log in within the login time-out, is closed with
// a line at information priority.
//
// Everything runs on the network thread (the reactor's); no locks. Nothing throws to the session
// or the reactor.
class CTransportLayer : public INetworkConnection,
                        private CConnectionOutput::IOwner,
                        private CConnectionLimits::IClient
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

    // Called by the acceptor for an accepted socket, on the reactor's thread. Reseeds the shared
    // random generator (CSharedRandom: frame trailers and the Hello reply draw from it). Throws
    // std::logic_error when the application has no session, and the socket library's exception
    // when the socket options cannot be set; nothing is registered or announced then.
    // The connection reads and writes the socket's bytes through `stream` when one is given (a
    // TLS stream whose handshake is done; a line of its own in the log says how it is
    // protected), else directly. The limits (not owned, may be null: nothing limited) outlive
    // the connection; its time-outs count from acceptedAt (default: now).
    CTransportLayer(Poco::Net::StreamSocket& socket, CNetworkReactor& reactor, IServerApplication& app,
                    std::unique_ptr<IByteStream> stream = nullptr, CConnectionLimits* limits = nullptr,
                    std::chrono::steady_clock::time_point acceptedAt = {});
    CTransportLayer(const CTransportLayer&) = delete;
    CTransportLayer& operator=(const CTransportLayer&) = delete;

    // The fan-out for a session whose connections are all of this class (CSession::setPacketFanOut):
    // sends a relay to each recipient as its sendPacket would. Lives as long as the process;
    // stateless, so every network thread may use it.
    static IPacketFanOut& fanOut();

    // INetworkConnection.
    void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool broadcast) override;
    void close() override;
    // The text and one CR, unframed, through the same ordered output. Passing the output bound,
    // or a socket error when the output is sent early, is a failed send.
    void sendLine(const std::string& text) override;
    void sendFrom(std::unique_ptr<IPacketSource> source) override;
    void holdInput() override { hold(kHeldForLogin); }
    void resumeInput(const std::function<bool()>& step) override;

    // Reactor handlers.
    void onReadable();
    void onWritable();
    void onShutdown();
    void onError();
    void onHangUp();

    std::int32_t getConnectionType() const { return mConnectionType; }
    std::uint32_t getClientId() const { return mClientId; }
    CLogger& getLogger() const;
    // The output's storage now (for memory accounting and tests).
    std::size_t outputCapacity() const { return mOutput.capacity(); }
    // Bytes waiting to be sent: the output and what waits behind packet sources.
    std::size_t waiting() const { return mOutput.waiting(); }
    // The bytes of the position relays that wait for this slow reader (for tests).
    std::size_t heldPositions() const { return mHeldPositions; }

    // "not yet detected", "ZEVUV", "HTTP", "illegal encoding", or "[invalid value<n>]".
    static std::string connectionTypeName(std::int32_t type);
    // Raw bytes for log lines: "<<<", each byte as itself when printable, '<' as "<(>", '>' as
    // "<)>", others as "<hh>" in lowercase hex, then ">>>".
    static std::string dumpBytes(const std::uint8_t* bytes, std::size_t length);
    // The socket's peer as "address:port", or a note when the peer has already gone.
    static std::string peerText(Poco::Net::StreamSocket& socket);

private:
    // Why input is held (a mask).
    enum : std::uint8_t
    {
        kHeldForLogin = 1,  // the session waits for a credential check
        kHeldForRate = 2,   // the client is over its packet rate
    };

    // Only the object itself ends its life.
    virtual ~CTransportLayer();

    // Runs an input step (a receive, the rest of a login, the packets that waited) in a log
    // block of its own: what it throws is logged and ends the connection, as a failed receive.
    // The step may end the connection; nothing of this object is touched afterwards.
    template <class Step>
    void runInput(Step&& step);
    void hold(std::uint8_t reason);
    // The client is over its packet rate: holds its input, with a line for a new episode.
    void holdForRate();
    // Lifts the reason; when none is left, hands on what waits and reads again. Returns false
    // when this object may no longer exist. Called inside runInput.
    bool release(std::uint8_t reason);
    // Hands on the packets that wait in the receive area. Returns false when this object no
    // longer exists.
    bool deliverWaiting();
    // The peer closed its side: the usual end, with the incomplete packet's line when bytes wait.
    void endOnPeerClose();

    // CConnectionLimits::IClient.
    void onHelloTimeout() override;
    void onLoginTimeout() override;
    void onTokensBack() override;

    // The receive step of onReadable. Returns false when it ended the connection (this object
    // no longer exists then) or read nothing; throws for a failed receive, a broken frame and whatever the session throws for a
    // bad packet, with this object still alive.
    bool receive();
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
    struct CRelayNote;
    // The output is behind: holds the packet (holdPosition), or a relay (holdRelay; null for a
    // packet to this client alone), instead of appending it. Returns false when the packet is to
    // be sent at once.
    bool holdBehind(const CPacketWriter& packet, CRelayNote* relay);
    // The output is behind: the relay goes to the output's open range over the thread's relay
    // log (CRelayRange), or to a new range handed over where the relay would have gone. Returns
    // false when it is to be sent at once: a packet that fails without a frame, what the ranges
    // may owe or the log may keep is reached, or no memory for them.
    bool holdRelay(const CPacketWriter& packet, CRelayNote& relay);
    // Adds the log's entry at index (the packet) to the output's open range when that range is
    // still the last thing sent to it and may owe it. Defined before its callers.
    inline bool extendOpenRange(std::uint64_t index, const CPacketWriter& packet);
    // The packet is an avatar position's relay and the output is behind: it goes to the output's
    // open CPendingPositions (one is handed over when the output has none open), where it takes
    // the place of the same sender's relay that waits there. Returns false when the packet is to
    // be sent at once: another packet, the sources full, or no memory for them.
    bool holdPosition(const CPacketWriter& packet);
    // A send that failed or could not be made: sends stop, the session removes the client soon.
    void failSend();
    // The log line of a socket error while sending: a warning with the error for a native
    // client, a critical line without it for an HTTP client.
    void logSendError(const Poco::Exception& e);

    class CFanOut;
    // Asks for the lines of this object that a relay's deliver reads (a hint; see CFanOut).
    void prefetchState() const
    {
        const auto* first = reinterpret_cast<const char*>(&mConnectionType);
        __builtin_prefetch(first);
        __builtin_prefetch(first + 64);
    }
    // What a relay's recipients that are behind share: whether it is a position's relay, and its
    // place in the thread's relay log. The first of them adds it there (holdRelay), and the entry
    // is held until the relay's end.
    struct CRelayNote
    {
        enum class tLogged : std::uint8_t
        {
            Not,      // no recipient asked yet
            Logged,   // at mIndex
            Refused,  // the log is full, or no memory: sent at once
        };
        explicit CRelayNote(CRelayLog& log) : mLog(log) {}
        ~CRelayNote()
        {
            if (mLogged == tLogged::Logged)
                mLog.release(mIndex);
        }
        CRelayNote(const CRelayNote&) = delete;
        CRelayNote& operator=(const CRelayNote&) = delete;

        CRelayLog& mLog;
        tLogged mLogged = tLogged::Not;
        std::uint64_t mIndex = 0;
        std::int8_t mPosition = -1;  // whether the relay is a position's (CSession::isPositionRelay); -1: not asked yet
    };
    // What sends add to the session's traffic counters, by connection type: summed over a relay,
    // added once at its end.
    struct CSentTally
    {
        std::array<std::uint64_t, 4> mPackets{};
        std::array<std::uint64_t, 4> mBytes{};
        void addTo(CServerMetrics& metrics) const;
    };

    // Runs append (one append to the output); a failed send with its log line when the output
    // refuses the bytes (failUnread) or the stream throws (failWith). Inline in the source: the
    // failures are out of line, so a relay's appends cost no call of their own.
    template <class Append>
    inline bool outputOrFail(Append&& append);
    void failUnread();
    void failWith(const Poco::Exception& e);
    // The one path of a frame to this client, for sendPacket and the fan-out alike: nothing on a
    // stopped output; else counts the packet in the tally, draws the trailer, and queues the
    // frame (a failed send otherwise). Returns whether it queued it; wireLength receives the
    // bytes counted as sent. Frames builds the packet's frames: the thread's CSharedFrameWriter,
    // or a state kept of the packet (CKeptFrames, for relays sent together). Defined in the
    // source, where its callers are.
    template <class Frames>
    inline bool deliver(const CPacketWriter& packet, Frames& frames, CSentTally& tally, std::size_t& wireLength,
                        CRelayNote* relay);
    class CKeptFrames;
    // The rarer ends of deliver, out of line: an HTTP client's frame (wrapped as its framing
    // wants), a connection whose type takes no frame, and a packet too long for any frame.
    bool sendWrapped(CSharedFrameWriter& writer, std::uint16_t trailer, std::size_t& wireLength);
    void refuseTooLong(const CPacketWriter& packet);
    // The output's stream failed at a pass end: logs it in a block of its own and removes the
    // client at once (this object no longer exists then).
    void outputFailed(const Poco::Exception& e) override;
    // Adds the change of this connection's waiting bytes to the session's published total: at
    // the end of a pass that sent, and 0 when the connection ends.
    void publishWaiting(std::size_t now) override;

    // Logs through the application's logger; a failure of the logger is swallowed, so that
    // logging never interrupts the receive, send or end of a connection.
    void log(Poco::Message::Priority priority, const std::string& text) const noexcept;
    std::string idText() const;

    Poco::Net::StreamSocket mSocket;
    CNetworkReactor& mReactor;
    IServerApplication* mApp;  // never null once constructed
    CSession* mSession;
    std::string mPeerAddress;
    std::uint32_t mClientId = 0;
    CReceiveArea mArea;
    std::unique_ptr<IFraming> mFraming;  // made with the connection type, before any packet
    std::size_t mPublishedWaiting = 0;  // this connection's part of the session's published total
    CSocketByteStream mPlain;  // the socket's own bytes; unused with a TLS stream
    std::unique_ptr<IByteStream> mTls;
    IByteStream& mStream;  // mPlain or mTls: the connection reads and its output writes through it alone
    // The bytes that the output's position sources hold (CPendingPositions); before mOutput,
    // whose sources count it down as they go.
    std::size_t mHeldPositions = 0;
    // The output's ranges over the thread's relay log (CRelayRange); before mOutput, for the same reason.
    CRelayRange::COwner mRanges;
    // What a relay's deliver reads, in two lines: the type, then the output's first members.
    alignas(64) std::int32_t mConnectionType = NotYetDetected;
    CConnectionOutput mOutput;
    std::uint8_t mInputHeld = 0;  // the reasons input is held for
    CConnectionLimits::CMember mLimit;
};
