#pragma once

#include "transport/CConnectionLimits.h"
#include "transport/CTlsPort.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;

// One accepted connection of the TLS port until its TLS handshake is done, driven by the
// reactor's notices on the non-blocking socket (OpenSSL asks to read or to write; the socket is
// watched for that).
//
// Life: made by CTlsPort::accept on the network thread; owns itself. When the handshake
// succeeds it hands the socket and the TLS state to a new CTransportLayer (which announces the
// client to the session) and deletes itself. When it fails (a client speaking plain bytes or an
// old protocol version, a client that closes, an error of the socket, the port's time-out, the
// reactor's shutdown) it logs one Information line naming the peer and the reason, closes the
// connection and deletes itself. The session never hears of a connection that did not get
// through its handshake. Meanwhile it counts for its address's connection limit.
class CTlsHandshake
{
public:
    // Throws what CTlsContext::newSession and the reactor's watch throw; nothing is left then.
    CTlsHandshake(Poco::Net::StreamSocket& socket, CTlsPort& port);
    CTlsHandshake(const CTlsHandshake&) = delete;
    CTlsHandshake& operator=(const CTlsHandshake&) = delete;

    // The port's time-out has passed: ends the connection.
    void expire();

private:
    ~CTlsHandshake();

    void onReadable();
    void onWritable();
    void onError();
    void onShutdown();
    // Takes the handshake one step further, as far as the socket allows now.
    void advance();
    void succeed();
    void fail(const std::string& reason);

    Poco::Net::StreamSocket mSocket;
    CTlsPort& mPort;
    std::string mPeerAddress;
    SSL* mSsl;  // owned until handed over
    std::chrono::steady_clock::time_point mAcceptedAt;
    std::uint64_t mTicket = 0;  // the deadline's in the port
    // A handshake counts for its address's limit like the connection it becomes.
    CConnectionLimits::CAddressCount mCounted;
    bool mWatchingWritable = false;
};
