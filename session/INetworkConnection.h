#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CPacketWriter;
class INetworkConnection;

// Packets that a connection asks for as its socket drains, instead of having them queued whole:
// what a newcomer is told at login grows with the scene, far beyond what a connection's output
// may hold for a reader that falls behind.
//
// Owned by the connection it was handed to (INetworkConnection::sendFrom), which destroys it
// after its last packet, or when the connection ends. Network thread only.
class IPacketSource
{
public:
    virtual ~IPacketSource() = default;

    // Sends the next packets through connection.sendPacket: about budget bytes of packets, and at
    // least one while any remain. Returns true while packets remain, false once the last was
    // sent. The connection calls it whenever its output has drained below its low mark, never
    // from within itself; it must not call close, sendLine or sendFrom. Never throws.
    virtual bool produce(INetworkConnection& connection, std::size_t budget) = 0;
};

// The session's whole view of one client connection. The session keeps a plain pointer to it in
// the client's record and reaches the network only through it. The implementing connection owns
// its own life: it creates itself for an accepted socket and destroys itself when it ends; nobody
// deletes it through this interface (hence the protected, non-virtual destructor).
//
// All calls run on the network thread.
class INetworkConnection
{
public:
    // The longest packet (header byte and body) that one frame carries to a client. The session
    // builds no longer packet: a packet it cannot send would cost its receiver the connection.
    // The transport states its frame limit as this value and refuses anything longer.
    static constexpr std::int32_t kMaxPacket = 10238;

    // Frames and enciphers the packet and queues it for the socket, which gets it before the
    // network thread waits again. The writer is left unchanged, so one writer may be sent to
    // several clients in turn. When sentBytes is not null it receives the number of bytes queued
    // for this packet (and is left alone when nothing was). Never throws: a failed send is logged
    // and the client is queued through CSession::scheduleDisconnect. A call on a connection that
    // is already closing does nothing.
    // broadcast is true when the same writer goes to several clients in turn (informational).
    // A connection whose reader is behind (outputBehind) may hold the relay of an avatar position
    // (CSession::isPositionRelay); when a newer relay of the same sender comes before it left, only
    // the newer one is sent, where the older would have gone. Those are the only packets ever left
    // out, and no position passes a packet of another kind.
    virtual void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool broadcast) = 0;

    // Marks the connection closing and destroys the object before returning. The caller must not
    // touch it again. Does not report the client as lost to the session. What was sent before
    // the call (a Quit packet above all) goes to the socket as far as it takes it now, without
    // waiting; a packet source under way ends where it is, and what was sent behind it follows
    // what the client already has.
    virtual void close() = 0;

    // Queues the text's bytes and one carriage return for the socket as they are: no frame, no
    // cipher.
    virtual void sendLine(const std::string& text) = 0;

    // Hands the connection a source whose packets go out before anything sent after this call:
    // later packets and lines wait, in order, behind the source's last packet. Only those later
    // sends count against the bound for a reader that falls behind; the source's own packets are
    // asked for as the socket takes them, so they never reach it. A source handed over while
    // another is still producing follows it. On a closing connection the source is destroyed
    // unused. The connection may call produce before returning. Never throws.
    // This default has the source produce everything at once: right for a connection that queues
    // without bound (a test's fake), not for one whose output is bounded.
    virtual void sendFrom(std::unique_ptr<IPacketSource> source)
    {
        while (source->produce(*this, static_cast<std::size_t>(-1)))
        {
        }
    }

    // Stops handing received packets to the session until resumeInput: the session waits for
    // something (a credential check) before the client's next packet may be handled. Packets
    // received meanwhile wait, in order; the connection reads no more of its socket, but still
    // ends when its peer hangs up. Called while the session handles one of the client's packets.
    // The default, for a test's fake, holds nothing.
    virtual void holdInput() {}

    // Ends the hold: runs the step as it would handle a received packet (what the step throws
    // ends the connection as a bad packet does), then hands the session the packets that waited,
    // in order. The step returns true when it removed the client; the connection no longer
    // exists then, and neither may exist after this call: the caller touches nothing of the
    // client or the connection afterwards. Network thread, outside any packet's handling.
    virtual void resumeInput(const std::function<bool()>& step) { step(); }

protected:
    ~INetworkConnection() = default;
};
