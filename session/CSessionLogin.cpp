// CSession: login, presence (join announcements, avatar positions) and chat.

#include "session/CSession.h"

#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "session/CLoginBurst.h"
#include "session/INetworkConnection.h"

#include <algorithm>
#include <memory>
#include <new>

namespace
{
Vec3f readVec3f(CPacketReader& packet)
{
    float v[3];
    packet.readFloats(v, 3);
    return Vec3f{v[0], v[1], v[2]};
}

void writeVec3f(CPacketWriter& packet, const Vec3f& vector)
{
    const float v[3] = {vector.mX, vector.mY, vector.mZ};
    packet.writeFloats(v, 3);
}

// The only chat message type the server relays.
constexpr uint8_t kChatMessageText = 1;

// The address of "host:port" or "[v6 host]:port", as tools that ban addresses want it.
std::string hostOf(const std::string& peerAddress)
{
    if (!peerAddress.empty() && peerAddress.front() == '[')
        return peerAddress.substr(1, peerAddress.find(']') - 1);
    return peerAddress.substr(0, peerAddress.rfind(':'));
}
}  // namespace

void CSession::writeJoin(CPacketWriter& packet, const CClientInfo& about)
{
    packet.writeU8(static_cast<uint8_t>(tJoinLeaveAction::Join));
    packet.writeU32(about.mId);
    packet.writeString(about.mUserName);
    packet.writeString(about.mAvatarUrl);
    writeVec3f(packet, about.mPosition);
    writeVec3f(packet, about.mOrientation);
    packet.writeU8(0);
}

bool CSession::onLogin(CClientInfo& client, CPacketReader& packet)
{
    // The whole packet is read before any test, so a short packet fails in every state.
    const std::string user = packet.readString();
    const std::string password = packet.readString();
    const std::string loginData = packet.readString();
    const Vec3f position = readVec3f(packet);
    const Vec3f orientation = readVec3f(packet);

    if (client.mState != CClientInfo::HelloAccepted)
    {
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Unknown,
                         "Login attempt without version or when already logged in.");
        return true;
    }

    CAuthenticationThread::CCheck check;
    check.mClientId = client.mId;
    check.mUser = user;
    check.mPosition = position;
    check.mOrientation = orientation;
    if (mAuthenticator.get() && mChecks)
    {
        // The check runs on another thread; the client's later packets wait for its answer,
        // which continues here through finishLogin.
        check.mPassword = password;
        check.mLoginData = loginData;
        check.mSerial = client.mCheckSerial = ++mLastCheckSerial;
        mChecks->submit(std::move(check));
        if (client.mConnection)
            client.mConnection->holdInput();
        return false;
    }
    if (mAuthenticator.get())
        mAuthenticator->authenticate(user, password, loginData, check.mAccepted, check.mUserName, check.mAvatarUrl);
    else
        getLogger().critical("Have no CAuthenticator module associated. Cannot authenticate user.");
    return finishLogin(client, check);
}

void CSession::onCheckDone(CAuthenticationThread::CCheck& check)
{
    CClientInfo* client = findClient(check.mClientId);
    if (!client || client->mCheckSerial != check.mSerial || !client->mConnection)
    {
        // The client left during its check: nobody waits for the answer. What the
        // authenticator logged still belongs in the log.
        for (const Poco::Message& line : check.mLines)
            getLogger().log(line);
        return;
    }
    client->mCheckSerial = 0;
    // The connection runs the rest as it runs a packet, so that the answer and every packet that
    // waited for it are handled in the order the client sent them.
    client->mConnection->resumeInput([this, client, &check] {
        for (const Poco::Message& line : check.mLines)
            getLogger().log(line);
        if (check.mFailure)
            std::rethrow_exception(check.mFailure);
        const uint32_t id = client->mId;
        const bool removed = finishLogin(*client, check);
        return processPendingDisconnects(id) || removed;
    });
}

bool CSession::finishLogin(CClientInfo& client, const CAuthenticationThread::CCheck& check)
{
    const std::string& user = check.mUser;
    const std::string& userName = check.mUserName;
    const std::string& avatarUrl = check.mAvatarUrl;
    const bool accepted = check.mAccepted;

    // A refused client stays in HelloAccepted: it may try again.
    const auto refuse = [this, &client]() {
        CPacketWriter refused =
            CPacketWriter::initClientPacket(tPacketType::AccessD, client.mOutputAssocs.get());
        refused.writeU8(1);
        sendToClient(client, refused);
    };
    const std::string idText = formatPronounceable(client.mId);
    if (!accepted)
    {
        mMetrics.mLoginsRefused.add(1);
        // The name as received, but on one line: a line end in it would forge a line of its own.
        logInfo(CLogger::format("Zandrel Server: Client [%s], log-in as \"%s\" failed.",
                                idText.c_str(), CLogger::oneLine(user).c_str()));
        // For fail2ban: the address first, the name (the client's own text) quoted after it.
        logWarning(CLogger::format("Zandrel Server: Refused log-in from %s as %s.",
                                   hostOf(client.mPeerAddress).c_str(), CLogger::quote(user).c_str()));
        refuse();
        return false;
    }

    // Header, action, id, the two names with their NULs, position, orientation and the end:
    // a newcomer whose join announcement no frame could carry would cost every other client its
    // connection, now and at every later login. Its login is refused; it may try another name.
    const int64_t joinSize = 33 + static_cast<int64_t>(userName.size() + avatarUrl.size());
    if (joinSize > INetworkConnection::kMaxPacket)
    {
        logWarning(CLogger::format("Zandrel Server: Client [%s], log-in as \"%s\" refused: its join announcement of "
                                   "%lld bytes does not fit a frame.",
                                   idText.c_str(), userName.c_str(), static_cast<long long>(joinSize)));
        mMetrics.mLoginsRefused.add(1);
        refuse();
        return false;
    }

    logInfo(CLogger::format("Zandrel Server: Client [%s], log-in as \"%s\" accepted.",
                            idText.c_str(), userName.c_str()));
    logUserCount();
    client.mUserName = userName;
    client.mAvatarUrl = avatarUrl;
    client.mPosition = check.mPosition;
    client.mOrientation = check.mOrientation;
    client.mState = CClientInfo::LoggedIn;
    client.mLoginSerial = ++mLastLoginSerial;
    sendBatchedFirst();  // to those logged in before
    mLoggedIn.insert(std::upper_bound(mLoggedIn.begin(), mLoggedIn.end(), client.mId,
                                      [](uint32_t id, const CClientInfo* c) { return id < c->mId; }),
                     &client);
    mMetrics.mLoginsAccepted.add(1);
    publishCounts();

    CPacketWriter access =
        CPacketWriter::initClientPacket(tPacketType::AccessD, client.mOutputAssocs.get());
    access.writeU8(0);
    access.writeU32(client.mId);
    access.writeString(client.mUserName);
    access.writeString(client.mAvatarUrl);
    sendToClient(client, access);

    CPacketWriter joined =
        CPacketWriter::initBroadcastPacket(tPacketType::JoinLeaveD, mBroadcastAssocs.get());
    writeJoin(joined, client);
    broadcast(joined, client.mId);

    // The newcomer learns who is already there and the session-wide names as its socket takes
    // them; what is relayed to it from now on waits behind them.
    if (client.mConnection)
        client.mConnection->sendFrom(std::make_unique<CLoginBurst>(*this, client));
    return false;
}

bool CSession::onAvPos(CClientInfo& client, CPacketReader& packet)
{
    const Vec3f position = readVec3f(packet);
    const Vec3f orientation = readVec3f(packet);
    if (disconnectUnlessLoggedIn(client, "Received AvPos packet from not logged-in client"))
        return true;
    client.mPosition = position;
    client.mOrientation = orientation;

    CPacketWriter relay =
        CPacketWriter::initBroadcastPacket(tPacketType::AvPosD, mBroadcastAssocs.get());
    relay.writeU32(client.mId);
    writeVec3f(relay, position);
    writeVec3f(relay, orientation);
    relay.writeU32(0);
    if (mBatchPositions && mFanOut && client.mConnection)
    {
        try
        {
            // Room first, for all that may wait (sendBatched relies on it), so that the relay is
            // still whole when there is none.
            mBatched.reserve(kBatchedMost);
            mBatchRelays.reserve(kBatchedMost);
            mBatched.push_back({std::move(relay), client.mConnection});
            if (mBatched.size() >= kBatchedMost)
                sendBatched();
            return false;
        }
        catch (const std::bad_alloc&)
        {
            // Sent at once, behind those that wait.
        }
    }
    broadcast(relay, client.mId);
    return false;
}

bool CSession::onChatMsg(CClientInfo& client, CPacketReader& packet)
{
    const uint8_t messageType = packet.readU8();
    const std::string text = packet.readString();
    if (disconnectUnlessLoggedIn(client, "Received ChatMsg packet from not logged-in client"))
        return true;
    if (messageType != kChatMessageText)
    {
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "Unsupported message type in chat message");
        return true;
    }

    // Header, sender id, message type, the text and its NUL. A line that no receiver could be
    // sent reaches nobody; its sender keeps the connection.
    const int64_t relaySize = 1 + 4 + 1 + static_cast<int64_t>(text.size()) + 1;
    if (relaySize > INetworkConnection::kMaxPacket)
    {
        logWarning(CLogger::format("Zandrel Server: Client [%s], chat message of %lld bytes not relayed: a frame "
                                   "holds at most %d.",
                                   formatPronounceable(client.mId).c_str(), static_cast<long long>(relaySize),
                                   static_cast<int>(INetworkConnection::kMaxPacket)));
        return false;
    }

    CPacketWriter relay =
        CPacketWriter::initBroadcastPacket(tPacketType::ChatMsgD, mBroadcastAssocs.get());
    relay.writeU32(client.mId);
    relay.writeU8(messageType);
    relay.writeString(text);
    broadcast(relay, 0);  // the sender sees its own line too
    return false;
}
