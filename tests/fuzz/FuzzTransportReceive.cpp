// The whole receive path of one connection: a client sends the input's stream over loopback TCP
// in pieces; the real CTransportLayer reads it, tells native from HTTP, cuts frames or requests,
// decodes them and hands every packet to the real session. Whatever arrives, the connection
// either goes on or ends itself, leaving no record in the session and no handler in the reactor;
// when the client closes, it always ends.
//
// The reactor is never run: the target calls the connection's readable handler itself after each
// piece, then ends the pass (which sends what the packets produced), so that one input always
// takes the same path. Input: see CFuzzPieces.

#include "tests/fuzz/CFuzzApplication.h"
#include "tests/fuzz/CFuzzPieces.h"
#include "tests/fuzz/FuzzCheck.h"
#include "transport/CNetworkReactor.h"
#include "transport/CReceiveArea.h"
#include "transport/CTransportLayer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <csignal>

namespace
{
Poco::Net::ServerSocket& listener()
{
    static Poco::Net::ServerSocket socket = [] {
        // A vanished peer must fail a send, not end the process (as in the server).
        std::signal(SIGPIPE, SIG_IGN);
        return Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0));
    }();
    return socket;
}

class Connection
{
public:
    Connection()
    {
        mClient.connect(listener().address());
        // Closed with a reset, so that millions of inputs leave no ports waiting in TIME_WAIT.
        mClient.setLinger(true, 0);
        mAccepted = listener().acceptConnection();
        mLayer = new CTransportLayer(mAccepted, mReactor, mApp);
        FUZZ_CHECK(alive());
    }

    ~Connection()
    {
        FUZZ_CHECK(!alive());
        FUZZ_CHECK(!mReactor.has(mAccepted));
    }

    bool alive() { return mApp.session().getClientCount() == 1; }

    void send(const std::uint8_t* bytes, std::size_t length)
    {
        std::size_t sent = 0;
        while (sent < length)
        {
            const int n = mClient.sendBytes(bytes + sent, static_cast<int>(length - sent));
            FUZZ_CHECK(n > 0);
            sent += static_cast<std::size_t>(n);
            deliver(Poco::Timespan(0));
        }
    }

    // The client closes its side; the connection must notice and end.
    void finish()
    {
        mClient.shutdownSend();
        for (int turn = 0; turn < 100 && alive(); ++turn)
            deliver(Poco::Timespan(0, 100000));
        FUZZ_CHECK(!alive());
    }

private:
    // Readable notices while the socket has something to read (or has ended).
    void deliver(const Poco::Timespan& wait)
    {
        while (alive() && mAccepted.poll(wait, Poco::Net::Socket::SELECT_READ))
        {
            mLayer->onReadable();
            mReactor.runPassEnd();
        }
    }

    CFuzzApplication mApp;
    CNetworkReactor mReactor;  // never run
    Poco::Net::StreamSocket mClient;
    Poco::Net::StreamSocket mAccepted;
    CTransportLayer* mLayer = nullptr;  // owns itself; valid while alive()
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CFuzzPieces pieces(data, size);
    Connection connection;
    std::size_t at = 0;
    while (at < pieces.streamSize() && connection.alive())
    {
        const std::size_t piece = pieces.next(std::min(pieces.streamSize() - at, CReceiveArea::kCapacity));
        connection.send(pieces.stream() + at, piece);
        at += piece;
    }
    if (connection.alive())
        connection.finish();
    return 0;
}
