#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How one connection's packets travel once its kind is known: the cutting of received bytes into
// packets, and the wrapping of each outgoing frame into the bytes that carry it. CTransportLayer
// makes one when the first three bytes have told the kind (CNativeFraming, CHttpTunnel) and keeps
// the receive, the dispatch to the session, the output and the failure policy itself.
//
// Owned by its connection; network thread only.
class IFraming
{
public:
    enum class tStep
    {
        Packet,    // a packet is ready
        NeedMore,  // every complete packet is handed out; the rest waits in the receive area
        Rejected,  // a request that ends the connection with the line of rejectionLine()
    };

    virtual ~IFraming() = default;

    // The next packet of the bytes in the connection's receive area. On Packet, data and size give
    // it, writable and valid until the next call. Throws for bytes that break the framing
    // (CBrokenFrame, CHttpError, CText64Error); the connection is expected to end then.
    virtual tStep next(std::uint8_t*& data, std::size_t& size) = 0;

    // After Rejected: the critical line that tells why, with the connection type's name and the
    // peer's address in it.
    virtual std::string rejectionLine(const std::string& typeName, const std::string& peer) const = 0;

    // The bytes that carry one built frame to the client, and their length; valid until the next
    // call. They join the output whole or not at all.
    virtual const std::uint8_t* wrap(const std::uint8_t* frame, std::size_t length, std::size_t& wireLength) = 0;
};
