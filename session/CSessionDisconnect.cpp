// CSession: the three ways a client leaves the session, and what every leave tells the others.

#include "session/CSession.h"

#include "core/CLogger.h"
#include "core/CPacketWriter.h"
#include "session/CLoginBurst.h"
#include "session/INetworkConnection.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace
{
// The disconnect line of a quit reason (the client id text, the user name, the message).
std::string disconnectLine(tQuitReason reason, const std::string& idText,
                           const std::string& userName, const std::string& message)
{
    const char* id = idText.c_str();
    const char* user = userName.c_str();
    const char* text = message.c_str();
    switch (reason)
    {
    case tQuitReason::Gracefull:
        return CLogger::format("Client [%s], user \"%s\" is disconnected gracefully. %s", id, user, text);
    case tQuitReason::ProtocolError:
        return CLogger::format("Client [%s], user \"%s\" has violated the protocol. Disconnecting. %s",
                               id, user, text);
    case tQuitReason::ServerIsShuttingDown:
        return std::string();
    case tQuitReason::ClientIsClosed:
        return CLogger::format("Client [%s], user \"%s\" is closing. %s", id, user, text);
    case tQuitReason::UnsupportedProtocolVersion:
        return CLogger::format("Client [%s], user \"%s\" has unsupported protocol version. %s", id,
                               user, text);
    }
    return CLogger::format("Client [%s], user \"%s\" disconnected with unknown reason %d. %s", id,
                           user, static_cast<int>(reason), text);
}
}  // namespace

void CSession::disconnectClient(CClientInfo& client, tQuitReason reason, tJoinLeaveAction action,
                                std::string message)
{
    const uint32_t id = client.mId;
    const std::string line =
        disconnectLine(reason, formatPronounceable(id), client.mUserName, message);
    if (reason == tQuitReason::ProtocolError)
        mMetrics.dropped(CServerMetrics::tDropReason::ProtocolError).add(1);
    else if (reason == tQuitReason::UnsupportedProtocolVersion)
        mMetrics.dropped(CServerMetrics::tDropReason::UnsupportedVersion).add(1);
    if (reason == tQuitReason::ProtocolError)
        logCritical(line);
    else if (reason != tQuitReason::ServerIsShuttingDown)
        logInfo(line);

    CPacketWriter quit = CPacketWriter::initClientPacket(tPacketType::Quit, client.mOutputAssocs.get());
    quit.writeU8(static_cast<uint8_t>(reason));
    sendToClient(client, quit);
    closeConnection(client);

    releaseClient(client, action);
    removeClient(id);
    logUserCount();
}

bool CSession::onClientDisconnected(uint32_t clientId, tJoinLeaveAction action)
{
    CClientInfo* client = findClient(clientId);
    if (client)
    {
        logInfo(CLogger::format(
            "Zandrel Server: Client [%s], user \"%s\" has been disconnected %s by the network layer.",
            formatPronounceable(clientId).c_str(), client->mUserName.c_str(),
            action == tJoinLeaveAction::Disappear ? "non-gracefully" : "gracefully"));
        // The connection is ending by itself: no Quit packet, no close.
        if (action == tJoinLeaveAction::Disappear)
            mMetrics.dropped(CServerMetrics::tDropReason::ConnectionLost).add(1);
        releaseClient(*client, action);
        removeClient(clientId);
        logUserCount();
    }
    return processPendingDisconnects(0);
}

void CSession::scheduleDisconnect(uint32_t clientId, tJoinLeaveAction action)
{
    CClientInfo* client = findClient(clientId);
    if (!client)
        return;
    client->mPendingDisconnect = true;
    client->mPendingAction = static_cast<uint32_t>(action);
    mPendingDisconnects.push_back(clientId);
}

bool CSession::processPendingDisconnects(uint32_t callerId)
{
    if (mPendingDisconnects.empty())
        return false;
    bool callerRemoved = false;
    // Sends that fail during the announcements append to the queue; they are taken in this run.
    while (!mPendingDisconnects.empty())
    {
        const uint32_t id = mPendingDisconnects.front();
        mPendingDisconnects.pop_front();
        CClientInfo* client = findClient(id);
        if (!client)
            continue;  // removed meanwhile, or queued twice
        if (id == callerId && callerId != 0)
            callerRemoved = true;
        // The connection already failed: no line of its own and no Quit packet.
        mMetrics.dropped(CServerMetrics::tDropReason::SendFailed).add(1);
        releaseClient(*client, static_cast<tJoinLeaveAction>(client->mPendingAction));
        closeConnection(*client);
        removeClient(id);
    }
    logUserCount();
    return callerRemoved;
}

void CSession::releaseClient(CClientInfo& client, tJoinLeaveAction action)
{
    announceLeave(client, action);
    releaseLocksOf(client);
}

void CSession::announceLeave(const CClientInfo& client, tJoinLeaveAction action)
{
    // Only the logged-in were ever announced, so only they are announced leaving.
    if (client.mState != CClientInfo::LoggedIn || action == tJoinLeaveAction::Unknown ||
        action == tJoinLeaveAction::Join)
        return;
    CPacketWriter packet =
        CPacketWriter::initBroadcastPacket(tPacketType::JoinLeaveD, mBroadcastAssocs.get());
    packet.writeU8(static_cast<uint8_t>(action));
    packet.writeU32(client.mId);
    packet.writeU8(0);
    broadcast(packet, client.mId);
}

void CSession::releaseLocksOf(const CClientInfo& client)
{
    const uint32_t id = client.mId;
    std::string text = CLogger::format("Releasing locks for client [%s] (%d): ",
                                       formatPronounceable(id).c_str(), static_cast<int>(id));
    std::unique_ptr<CLockTable::NodeSet> nodes;
    mLockTable.releaseAll(id, nodes);
    if (!nodes || nodes->empty())
    {
        text += "<client did not own locks.>";
        logInfo(text);
        return;
    }
    // As many packets as the nodes need, each one frame at most, in the same order: a client
    // that held many locks must not cost the others their connections as it leaves.
    std::vector<CPacketWriter> packets;
    bool holdsNodes = false;
    for (const std::string& node : *nodes)  // ascending byte order
    {
        // The name counted at its longest, so that a packet may close a few bytes early, never late.
        if (!holdsNodes || static_cast<uint64_t>(packets.back().getSize()) + longestReference(node) + 2 >
                               static_cast<uint64_t>(INetworkConnection::kMaxPacket))
        {
            if (holdsNodes)
                packets.back().writeNullToken();
            packets.push_back(CPacketWriter::initBroadcastPacket(tPacketType::Lock, mBroadcastAssocs.get()));
            packets.back().writeNullToken();
            packets.back().writeU8(static_cast<uint8_t>(tLockMessageType::LocksReleased));
            holdsNodes = true;
        }
        packets.back().writeToken(node);
        text += ' ';
        text += node;
    }
    packets.back().writeNullToken();
    logInfo(text);
    for (const CPacketWriter& packet : packets)
        broadcast(packet, id);
}

void CSession::closeConnection(CClientInfo& client)
{
    sendBatchedFirst();  // it may be a recipient or a sender of one
    INetworkConnection* connection = client.mConnection;
    client.mConnection = nullptr;
    if (connection)
        connection->close();
}

void CSession::removeClient(uint32_t clientId)
{
    sendBatchedFirst();  // to the logged-in clients they were meant for
    const CClientInfo* record = findClient(clientId);
    // A newcomer still being told the scene is told the join of one it has not been told of yet:
    // the leave relay follows its burst.
    if (record && record->mState == CClientInfo::LoggedIn && !mBursts.empty()
        && record->mLoginSerial < mBursts.back()->loginSerial())
    {
        try
        {
            CPacketWriter join = CPacketWriter::initClientPacket(tPacketType::JoinLeaveD, nullptr);
            writeJoin(join, *record);
            const auto kept =
                mDepartedJoins.emplace(clientId, CDepartedJoin{record->mLoginSerial, mLastLoginSerial, std::move(join)});
            try
            {
                mDepartedByLeave.push_back(kept);
            }
            catch (const std::bad_alloc&)
            {
                mDepartedJoins.erase(kept);  // the two stay in step
                throw;
            }
        }
        catch (const std::bad_alloc&)
        {
            logWarning(CLogger::format("Zandrel Server: Client [%s] left during log-ins; the newcomers are not told "
                                       "of it: out of memory.",
                                       formatPronounceable(clientId).c_str()));
        }
    }
    const auto loggedIn = std::lower_bound(mLoggedIn.begin(), mLoggedIn.end(), clientId,
                                           [](const CClientInfo* c, uint32_t id) { return c->mId < id; });
    if (loggedIn != mLoggedIn.end() && (*loggedIn)->mId == clientId)
        mLoggedIn.erase(loggedIn);
    mClients.erase(clientId);
    // Quarantined before it can be drawn again.
    mClientIds.release(clientId);
    publishCounts();
}

void CSession::logUserCount() const
{
    logInfo(CLogger::format("Zandrel Server: Number of users in session: %u",
                            static_cast<unsigned>(mClients.size())));
}
