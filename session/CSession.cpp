#include "session/CSession.h"

#include "core/CInputAssocs.h"
#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "session/INetworkConnection.h"
#include "session/IPacketFanOut.h"
#include "session/IServerApplication.h"

#include <stdexcept>
#include <utility>

CSession::CSession()
    : mTokenList(new CTokenList()), mBroadcastAssocs(new COutputAssocs(mTokenList.get()))
{
}

CSession::~CSession() = default;

void CSession::setApplication(IServerApplication* application)
{
    mApplication = application;
}

void CSession::setStateStorage(CStateStorage* storage)
{
    mStateTable.attachStorage(storage);
    publishCounts();
}

void CSession::publishCounts()
{
    mMetrics.mConnections.set(mClients.size());
    mMetrics.mLoggedIn.set(mLoggedIn.size());
    mMetrics.mStateVariables.set(mStateTable.size());
}

void CSession::setAuthenticator(CAuthenticator* authenticator)
{
    mAuthenticator = authenticator;
}

void CSession::setCredentialChecks(CAuthenticationThread* checks)
{
    mChecks = checks;
    if (checks)
        checks->setResultSink(this);
}

uint32_t CSession::addClient(std::string peerAddress, INetworkConnection* connection)
{
    // Room for a relay to every client, this one included, grown by doubling so that a storm of
    // connections does not copy the lists once per newcomer.
    if (mRecipients.capacity() <= mClients.size())
        mRecipients.reserve(2 * (mClients.size() + 1));
    if (mBatchRecipients.capacity() <= mClients.size())
        mBatchRecipients.reserve(2 * (mClients.size() + 1));
    CClientInfo client;
    client.mPeerAddress = std::move(peerAddress);
    client.mConnection = connection;
    // Each connection numbers the tokens it receives and sends independently of every other
    // connection and of the session-wide table; names that only its own ids keep are let go.
    client.mInputAssocs = new CInputAssocs(mTokenList.get());
    client.mOutputAssocs = new COutputAssocs(mTokenList.get(), tOutputIdPolicy::Reclaim);
    client.mId = mClientIds.allocate();
    const uint32_t id = client.mId;
    mClients.emplace(id, std::move(client));
    publishCounts();
    return id;
}

CClientInfo* CSession::findClient(uint32_t clientId)
{
    const auto it = mClients.find(clientId);
    return it == mClients.end() ? nullptr : &it->second;
}

void CSession::sendPacket(CClientInfo& client, const CPacketWriter& packet, bool relayed)
{
    // The connection reports a failed send by queueing the client itself; the count is unused.
    int32_t sentBytes = -1;
    sendBatchedFirst();
    if (INetworkConnection* connection = client.mConnection)
        connection->sendPacket(packet, &sentBytes, relayed);
}

void CSession::sendToClient(CClientInfo& client, const CPacketWriter& packet)
{
    sendPacket(client, packet, false);
}

void CSession::sendToRecipients(const CPacketWriter& packet)
{
    sendBatchedFirst();  // with lists of its own: the recipients added for this packet stay
    // Taken out for the walk: were a send ever to start another relay, that one would gather
    // into a list of its own instead of into this one.
    std::vector<INetworkConnection*> recipients;
    recipients.swap(mRecipients);
    // A failed send only queues its client (no record leaves the table, no connection is
    // destroyed, nobody logs in here), so the walk stays valid and goes on with the next one.
    if (mFanOut)
        mFanOut->sendToEach(packet, recipients);
    else
        for (INetworkConnection* connection : recipients)
            connection->sendPacket(packet, nullptr, true);
    recipients.clear();
    recipients.swap(mRecipients);
}

void CSession::sendBatched()
{
    // Taken out for the walk, as in sendToRecipients. Nobody logs in or leaves during a send,
    // and the relays waited only while nobody did, so the logged-in clients now are each
    // relay's recipients.
    // The lists have room for every relay that may wait and every client (onAvPos, addClient):
    // filling them never allocates.
    std::vector<CBatchedRelay> batched;
    batched.swap(mBatched);
    mBatchRelays.clear();
    mBatchRecipients.clear();
    for (const CBatchedRelay& relay : batched)
        mBatchRelays.push_back({&relay.mPacket, relay.mSender});
    for (CClientInfo* client : mLoggedIn)
        if (client->mConnection)
            mBatchRecipients.push_back(client->mConnection);
    mFanOut->sendEachToAllBut(mBatchRelays, mBatchRecipients);
    mBatchRelays.clear();
    batched.clear();
    batched.swap(mBatched);  // its storage for the next pass
}

void CSession::sendBatchedRelays() noexcept
{
    if (mBatched.empty())
        return;
    try
    {
        LogSeparatorGuard guard(getLogger());
        sendBatched();
        processPendingDisconnects(0);
    }
    catch (...)
    {
        // A send never throws; a removal's failure is its connection's own to report.
    }
}

void CSession::broadcast(const CPacketWriter& packet, uint32_t exceptId)
{
    for (CClientInfo* client : mLoggedIn)
    {
        if (client->mId != exceptId)
            addRecipient(*client);
    }
    sendToRecipients(packet);
}

void CSession::sendToAllConnected(const CPacketWriter& packet, uint32_t exceptId)
{
    for (auto& entry : mClients)
    {
        if (entry.second.mId != exceptId)
            addRecipient(entry.second);
    }
    sendToRecipients(packet);
}

CLogger& CSession::getLogger() const
{
    if (!mApplication)
        throw std::logic_error("CSession: no application set");
    return mApplication->getLogger();
}

void CSession::logInfo(const std::string& text) const
{
    try
    {
        getLogger().information(text);
    }
    catch (...)
    {
        // Logging must never interrupt a handler halfway through a removal or a relay.
    }
}

void CSession::logCritical(const std::string& text) const
{
    try
    {
        getLogger().critical(text);
    }
    catch (...)
    {
        // As in logInfo.
    }
}

void CSession::logWarning(const std::string& text) const
{
    try
    {
        getLogger().warning(text);
    }
    catch (...)
    {
        // As in logInfo.
    }
}

CSession::Handler CSession::handlerFor(uint8_t type)
{
    // The header byte is taken whole: a byte with bit 7 set matches no type, since clients
    // always write their own ids.
    switch (static_cast<tPacketType>(type))
    {
    case tPacketType::NoOp: return &CSession::onNoOp;
    case tPacketType::Hello: return &CSession::onHello;
    case tPacketType::KeepAlive: return &CSession::onKeepAlive;
    case tPacketType::Quit: return &CSession::onQuit;
    case tPacketType::LoginU: return &CSession::onLogin;
    case tPacketType::AvPosU: return &CSession::onAvPos;
    case tPacketType::ChatMsgU: return &CSession::onChatMsg;
    case tPacketType::Event: return &CSession::onEvent;
    case tPacketType::StreamStateRequest: return &CSession::onStreamStateRequest;
    case tPacketType::Lock: return &CSession::onLock;
    case tPacketType::AccessD:
    case tPacketType::ChatMsgD:
    case tPacketType::JoinLeaveD:
    case tPacketType::AvPosD:
    case tPacketType::Tokens: return &CSession::onServerOnlyPacket;
    default: return nullptr;
    }
}

bool CSession::handlePacket(uint32_t clientId, CPacketReader& packet)
{
    CClientInfo* client = findClient(clientId);
    if (!client)
        throw std::logic_error("CSession: packet for an unknown client id");
    // Tokens that the previous packet's definitions replaced are no longer referred to by any
    // handler: they may go now (and leave the dictionary when nothing else holds them).
    client->mInputAssocs->releaseReplaced();
    packet.setInputAssocs(client->mInputAssocs.get());
    const uint8_t type = packet.readU8();
    const Handler handler = handlerFor(type);
    if (!handler)
    {
        disconnectClient(*client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "unsupported packet type or corrupt packet received");
        return true;
    }
    const bool removedByHandler = (this->*handler)(*client, packet);
    // Also after a removal by the handler: a send that failed meanwhile (possibly to this very
    // client) is carried out before the connection learns whether it still exists.
    const bool removedDeferred = processPendingDisconnects(clientId);
    return removedByHandler || removedDeferred;
}

bool CSession::disconnectUnlessLoggedIn(CClientInfo& client, const char* message)
{
    if (client.mState == CClientInfo::LoggedIn)
        return false;
    disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Unknown, message);
    return true;
}

bool CSession::onNoOp(CClientInfo&, CPacketReader&)
{
    return false;
}

bool CSession::onHello(CClientInfo& client, CPacketReader& packet)
{
    packet.readU8();
    packet.readU8();
    const uint8_t requested = packet.readU8();
    packet.readU8();
    packet.readString();
    packet.readString();
    packet.readU16();

    if (requested == 0)
    {
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "Hello packet with illegaal version 0");
        return true;
    }
    if (client.mState != CClientInfo::Connected)
    {
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "Duplicate Hello packet");
        return true;
    }
    const uint8_t accepted = requested < 3 ? requested : 3;
    if (accepted == 1)
    {
        disconnectClient(client, tQuitReason::UnsupportedProtocolVersion,
                         tJoinLeaveAction::Disappear,
                         "Protocol version 1 not supported anymore. Please upgrade your client.");
        return true;
    }
    client.mProtocolVersion = accepted;

    CPacketWriter reply =
        CPacketWriter::initClientPacket(tPacketType::Hello, client.mOutputAssocs.get());
    reply.writeU8(accepted);
    // Bit 3 of the random byte is always clear; clients rely on it.
    reply.writeU8(static_cast<uint8_t>(CSharedRandom::next() & 0xF7));
    sendToClient(client, reply);
    client.mState = CClientInfo::HelloAccepted;
    return false;
}

bool CSession::onKeepAlive(CClientInfo&, CPacketReader& packet)
{
    packet.readU64();  // the client's timestamp, unused
    return false;
}

bool CSession::onQuit(CClientInfo& client, CPacketReader& packet)
{
    packet.readU8();  // the client's reason, unused
    disconnectClient(client, tQuitReason::Gracefull, tJoinLeaveAction::Leave,
                     "disconnect on client request");
    return true;
}

bool CSession::onServerOnlyPacket(CClientInfo& client, CPacketReader&)
{
    disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                     "Wrong packet received by server");
    return true;
}
