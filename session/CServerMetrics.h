#pragma once

#include "core/CPublishedValue.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The figures of the network thread that the monitoring port reports: the session's traffic
// counters, its counts of clients and state variables, its logins and dropped clients, and the
// output that the connections hold.
//
// Owned by the session (CSession::metrics). Written only on the network thread, each figure by
// the code that owns the thing counted, at most once per packet or per pass; read by any thread
// (CPublishedValue says why that needs no lock).
struct CServerMetrics
{
    // Per connection kind: 0 not yet detected, 1 native, 2 HTTP, 3 illegal.
    using tTraffic = std::array<CPublishedValue, 4>;

    // Why the server let go of a client that did not leave by its own wish.
    enum class tDropReason : std::size_t
    {
        ProtocolError,       // it broke the protocol
        UnsupportedVersion,  // it asked for a protocol version the server cannot speak
        SendFailed,          // its output passed the bound or its socket failed while sending
        ConnectionLost,      // its connection broke (reset, broken frame, rejected request)
    };
    static constexpr std::size_t kDropReasons = 4;

    tTraffic mBytesReceived;
    tTraffic mBytesSent;
    tTraffic mPacketsReceived;
    tTraffic mPacketsSent;

    // Gauges, set by the session after each change.
    CPublishedValue mConnections;  // connections that have a client record
    CPublishedValue mLoggedIn;
    CPublishedValue mStateVariables;
    // Bytes that the connections hold for their sockets; each connection adds the change of its
    // own figure at the end of a pass and takes back what it held when it ends.
    CPublishedValue mOutputBytesWaiting;

    CPublishedValue mLoginsAccepted;
    CPublishedValue mLoginsRefused;
    std::array<CPublishedValue, kDropReasons> mDropped;
    // Avatar positions not relayed because a newer one of the same client replaced them: while
    // the network thread was behind, before the relay (one per position), and in the output of a
    // recipient that reads slowly (one per recipient).
    CPublishedValue mPositionsCoalesced;

    CPublishedValue& dropped(tDropReason reason) { return mDropped[static_cast<std::size_t>(reason)]; }
    const CPublishedValue& dropped(tDropReason reason) const { return mDropped[static_cast<std::size_t>(reason)]; }

    // The sum over the connection kinds.
    static std::uint64_t total(const tTraffic& traffic)
    {
        std::uint64_t sum = 0;
        for (const CPublishedValue& value : traffic)
            sum += value.get();
        return sum;
    }
};
