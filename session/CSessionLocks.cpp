// CSession: lock requests, answers and new-owner announcements.

#include "session/CSession.h"

#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CToken.h"
#include "session/INetworkConnection.h"

namespace
{
// The node name is the client's choice; a lock line never grows past this many characters.
constexpr size_t kMaxLockLine = 1233;

constexpr uint64_t kMaxPacket = INetworkConnection::kMaxPacket;
}  // namespace

void CSession::logLockLine(std::string text) const
{
    if (text.size() > kMaxLockLine)
        text.resize(kMaxLockLine);
    getLogger().information(text);
}

void CSession::broadcastNewOwner(CToken* node, uint32_t owner)
{
    CPacketWriter packet = CPacketWriter::initBroadcastPacket(tPacketType::Lock, mBroadcastAssocs.get());
    packet.writeToken(node);
    packet.writeU8(static_cast<uint8_t>(tLockMessageType::NewLockOwner));
    packet.writeU32(owner);
    broadcast(packet, 0);  // the holder hears it too
}

bool CSession::onLock(CClientInfo& client, CPacketReader& packet)
{
    if (disconnectUnlessLoggedIn(client, "Received Lock packet from not logged-in client"))
        return true;
    CToken* node = packet.readToken();
    const auto kind = static_cast<tLockMessageType>(packet.readU8());
    const uint32_t id = client.mId;
    const std::string idText = formatPronounceable(id);

    switch (kind)
    {
    case tLockMessageType::RequestLock_strongMode:
    case tLockMessageType::RequestLock_weakMode:
    {
        const uint16_t requestId = packet.readU16();
        const std::string& nodeName = node->getName();
        // Both packets measured as they would be written now. Fast path, safe because no
        // reference is longer than its longest form: a name whose announcement fits at its
        // longest (which also bounds the answer, two bytes shorter) needs no lookup.
        const bool fitsAtLongest = 1 + longestReference(nodeName) + 1 + 4 <= kMaxPacket;
        // An answer no frame can carry leaves the table alone: the client could not learn that
        // it holds the lock.
        const COutputAssocs& ownIds = *client.mOutputAssocs;
        const uint64_t answerSize = fitsAtLongest ? 0 : 1 + referenceSize(ownIds, nodeName, ownIds.nextId()) + 1 + 2;
        if (answerSize > kMaxPacket)
        {
            logWarning(CLogger::format("Zandrel Server: Client [%s], lock request %d not answered: an answer of %llu "
                                       "bytes does not fit a frame (at most %d).",
                                       idText.c_str(), static_cast<int>(requestId),
                                       static_cast<unsigned long long>(answerSize), static_cast<int>(kMaxPacket)));
            return false;
        }
        // A lock whose new-owner announcement no frame could carry is refused before the table
        // changes, or it would cost every client its connection; the requester is told so.
        const uint64_t announcementSize =
            fitsAtLongest ? 0 : 1 + referenceSize(*mBroadcastAssocs, nodeName, mBroadcastAssocs->nextId()) + 1 + 4;
        const bool announceable = announcementSize <= kMaxPacket;
        if (!announceable)
            logWarning(CLogger::format("Zandrel Server: Client [%s], lock request refused: an announcement of %llu "
                                       "bytes does not fit a frame (at most %d).",
                                       idText.c_str(), static_cast<unsigned long long>(announcementSize),
                                       static_cast<int>(kMaxPacket)));
        const bool granted = announceable && mLockTable.acquire(
            node->getName(), id, kind == tLockMessageType::RequestLock_strongMode);
        logLockLine(CLogger::format("%s lock on %s for client [%s] (%d).  (request id is %d.)",
                                    granted ? "Granting" : "Refusing", node->getName().c_str(),
                                    idText.c_str(), static_cast<int>(id), static_cast<int>(requestId)));
        CPacketWriter answer = CPacketWriter::initClientPacket(tPacketType::Lock, client.mOutputAssocs.get());
        answer.writeToken(node);
        answer.writeU8(static_cast<uint8_t>(granted ? tLockMessageType::LockGranted
                                                    : tLockMessageType::LockRefused));
        answer.writeU16(requestId);
        sendToClient(client, answer);
        // Also when the holder asked again and nothing changed.
        if (granted)
            broadcastNewOwner(node, id);
        return false;
    }
    case tLockMessageType::ReleaseLock:
    {
        const bool released = mLockTable.release(node->getName(), id);
        logLockLine(CLogger::format("Releasing lock on %s for client [%s] (%d) %s.",
                                    node->getName().c_str(), idText.c_str(), static_cast<int>(id),
                                    released ? "succeeded" : "failed."));
        if (released)
            broadcastNewOwner(node, 0);
        return false;
    }
    case tLockMessageType::NewLockOwner:
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "Received Lock packet with wrong message type");
        return true;
    default:
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "Received Lock packet with unknown message type");
        return true;
    }
}
