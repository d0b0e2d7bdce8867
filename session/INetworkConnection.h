#pragma once

#include <cstdint>
#include <string>

class CPacketWriter;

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
    virtual void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool broadcast) = 0;

    // Marks the connection closing and destroys the object before returning. The caller must not
    // touch it again. Does not report the client as lost to the session.
    virtual void close() = 0;

    // Queues the text's bytes and one carriage return for the socket as they are: no frame, no
    // cipher.
    virtual void sendLine(const std::string& text) = 0;

protected:
    ~INetworkConnection() = default;
};
