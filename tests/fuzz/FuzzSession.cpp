// Packets through the real session from up to four fake clients whose connections may fail
// their sends or vanish, in any order. Checks what the transport relies on: handlePacket says
// true exactly when the sender's connection was destroyed during the call, a malformed packet
// never throws after destroying it, the session keeps one record per living connection, and
// every packet it sends can be read by a client that knows the ids it was told.
//
// Input, a script of steps, each one byte: bits 0-1 the client, bits 2-3 the step.
//   0 connect the client (nothing when it is connected)
//   1 a packet: two bytes of length (little-endian), then that many bytes
//   2 make the client's sends fail from now on, as a broken socket would
//   3 the connection ends by itself; the next byte's low bit: 0 Leave, 1 Disappear

#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/ProtocolEnums.h"
#include "session/CClientInfo.h"
#include "session/INetworkConnection.h"
#include "tests/client/CTestPacket.h"
#include "tests/fuzz/CFuzzApplication.h"
#include "tests/fuzz/FuzzCheck.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace
{
class FuzzConnection;

struct Client
{
    FuzzConnection* mConnection = nullptr;  // null while there is no connection object
    std::uint32_t mId = 0;
    bool mFailSends = false;
    CTestTokenIds mIds;  // what the client has been told, to read the packets it gets
};

// The session's view of one fake client. Deletes itself on close, as the real connection does,
// so that a use after close shows under AddressSanitizer.
class FuzzConnection final : public INetworkConnection
{
public:
    FuzzConnection(CSession& session, Client& client) : mSession(session), mClient(client) {}

    void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool) override
    {
        if (mClosing)
            return;
        if (mClient.mFailSends)
        {
            mClosing = true;
            mSession.scheduleDisconnect(mClient.mId, tJoinLeaveAction::Disappear);
            return;
        }
        CTestBytes bytes(packet.getData(), packet.getData() + packet.getSize());
        try
        {
            CTestPacket::decode(bytes, mClient.mIds);
        }
        catch (const std::runtime_error& e)
        {
            std::fprintf(stderr, "the client cannot read a packet sent to it: %s\n", e.what());
            FUZZ_CHECK(!"every packet sent can be read");
        }
        if (sentBytes)
            *sentBytes = packet.getSize();
    }

    void close() override { destroy(); }

    void sendLine(const std::string&) override { FUZZ_CHECK(!"the session sends no text lines"); }

    void destroy()
    {
        mClient.mConnection = nullptr;
        delete this;
    }

private:
    ~FuzzConnection() = default;

    CSession& mSession;
    Client& mClient;
    bool mClosing = false;
};

class Script
{
public:
    Script(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool done() const { return mAt >= mSize; }
    std::uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        n = std::min(n, mSize - mAt);
        std::vector<std::uint8_t> taken(mData + mAt, mData + mAt + n);
        mAt += n;
        return taken;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};

void checkRecords(CSession& session, const std::array<Client, 4>& clients)
{
    std::size_t living = 0;
    for (const Client& client : clients)
    {
        if (!client.mConnection)
            continue;
        ++living;
        const CClientInfo* record = session.findClient(client.mId);
        FUZZ_CHECK(record != nullptr);
        FUZZ_CHECK(record->mConnection == client.mConnection);
    }
    FUZZ_CHECK(session.getClientCount() == living);
}

void handle(CSession& session, Client& client, std::vector<std::uint8_t> packet)
{
    packet.reserve(1);  // an empty packet still lies somewhere, as one cut from a frame does
    CPacketReader reader(packet.data(), static_cast<std::int32_t>(packet.size()));
    bool removed = false;
    try
    {
        removed = session.handlePacket(client.mId, reader);
    }
    catch (int)
    {
        // A malformed packet: the transport ends the connection, which must still exist.
        FUZZ_CHECK(client.mConnection != nullptr);
        session.onClientDisconnected(client.mId, tJoinLeaveAction::Disappear);
        client.mConnection->destroy();
        return;
    }
    FUZZ_CHECK(removed == (client.mConnection == nullptr));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CFuzzApplication app;
    CSession& session = app.session();
    std::array<Client, 4> clients;
    Script script(data, size);
    while (!script.done())
    {
        const std::uint8_t step = script.byte();
        Client& client = clients[step & 3];
        switch ((step >> 2) & 3)
        {
        case 0:
            if (!client.mConnection)
            {
                client = Client();
                client.mConnection = new FuzzConnection(session, client);
                client.mId = session.addClient("127.0.0.1:4000" + std::to_string(step & 3), client.mConnection);
            }
            break;
        case 1:
        {
            std::size_t length = script.byte();
            length |= static_cast<std::size_t>(script.byte()) << 8;
            std::vector<std::uint8_t> packet = script.bytes(length);
            if (client.mConnection)
                handle(session, client, std::move(packet));
            break;
        }
        case 2:
            client.mFailSends = true;
            break;
        default:
        {
            const auto action = script.byte() & 1 ? tJoinLeaveAction::Disappear : tJoinLeaveAction::Leave;
            if (client.mConnection)
            {
                FUZZ_CHECK(!session.onClientDisconnected(client.mId, action));
                client.mConnection->destroy();
            }
            break;
        }
        }
        checkRecords(session, clients);
    }
    for (Client& client : clients)
        if (client.mConnection)
        {
            session.onClientDisconnected(client.mId, tJoinLeaveAction::Disappear);
            client.mConnection->destroy();
        }
    FUZZ_CHECK(session.getClientCount() == 0);
    return 0;
}
