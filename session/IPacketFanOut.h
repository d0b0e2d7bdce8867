#pragma once

#include <vector>

class CPacketWriter;
class INetworkConnection;

// Sends one packet to many connections in one call: what a relay costs per recipient is then the
// network's own work, without a call through INetworkConnection for each. The session hands every
// relay to the fan-out it was given (CSession::setPacketFanOut), else to each connection's
// sendPacket in turn.
//
// Network thread only.
class IPacketFanOut
{
public:
    // Sends the packet to each connection in the list's order, exactly as
    // connection->sendPacket(packet, nullptr, true) for each in turn would: the same bytes, a
    // failed send queued through CSession::scheduleDisconnect and the walk going on, a closing
    // connection left alone. The list holds only connections of the fan-out's own kind (the
    // session's connections all come from the one network it was wired to); none of them is
    // destroyed during the call. Never throws.
    virtual void sendToEach(const CPacketWriter& packet, const std::vector<INetworkConnection*>& connections) = 0;

    // A packet of a relay to all connections of a list but one (its sender's; null: to all).
    struct CRelay
    {
        const CPacketWriter* mPacket;
        const INetworkConnection* mExcept;
    };
    // Sends each relay's packet to each connection of the list but the relay's own exception:
    // each connection gets the same packets in the same order as from sendToEach for each relay
    // in turn, with that connection left out where it is the exception. Only the order among
    // connections differs: the walk goes connection by connection, so that what a connection
    // holds is looked at once for all the relays instead of once per relay. The same conditions
    // and failures as sendToEach. Never throws.
    virtual void sendEachToAllBut(const std::vector<CRelay>& relays,
                                  const std::vector<INetworkConnection*>& connections) = 0;

protected:
    ~IPacketFanOut() = default;
};
