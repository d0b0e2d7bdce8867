#include "session/CLoginBurst.h"

#include "core/CLogger.h"
#include "core/CToken.h"
#include "session/CClientIdPool.h"
#include "session/CSession.h"

#include <algorithm>

CLoginBurst::CLoginBurst(CSession& session, const CClientInfo& newcomer)
    : mSession(session),
      mClientId(newcomer.mId),
      mLoginSerial(newcomer.mLoginSerial),
      mOutputIds(newcomer.mOutputAssocs),
      mLastIdAtLogin(session.mBroadcastAssocs->lastId()),
      mNamesLeft(mLastIdAtLogin)
{
    mSession.mBursts.push_back(this);
}

CLoginBurst::~CLoginBurst()
{
    std::vector<CLoginBurst*>& bursts = mSession.mBursts;
    const bool wasOldest = !bursts.empty() && bursts.front() == this;
    bursts.erase(std::remove(bursts.begin(), bursts.end(), this), bursts.end());
    // A kept join is owed only by bursts that began before its client left; the oldest burst
    // still under way began first, so only its end lets joins go: those of the clients that left
    // before the next oldest began, which are the first to have left.
    auto& departed = mSession.mDepartedJoins;
    auto& byLeave = mSession.mDepartedByLeave;
    if (bursts.empty())
    {
        departed.clear();
        byLeave.clear();
        return;
    }
    if (!wasOldest)
        return;
    const uint64_t oldest = bursts.front()->mLoginSerial;
    while (!byLeave.empty() && byLeave.front()->second.mLeftAfter < oldest)
    {
        departed.erase(byLeave.front());
        byLeave.pop_front();
    }
}

bool CLoginBurst::produce(INetworkConnection& connection, std::size_t budget)
{
    // A record that is gone, or whose id now names another connection, is owed nothing more.
    const CClientInfo* client = mSession.findClient(mClientId);
    if (!client || client->mConnection != &connection)
        return false;
    try
    {
        std::size_t sent = 0;
        do
        {
            if (!sendNext(connection, sent))
                return false;
        } while (sent < budget);
        return remains();
    }
    catch (...)
    {
        // A writer out of memory: the newcomer would hold a view with holes in it, so it goes.
        mSession.logCritical(CLogger::format("Zandrel Server: Client [%s], log-in burst failed: out of memory.",
                                             formatPronounceable(mClientId).c_str()));
        mSession.scheduleDisconnect(mClientId, tJoinLeaveAction::Disappear);
        return false;
    }
}

bool CLoginBurst::sendNext(INetworkConnection& connection, std::size_t& sent)
{
    // Joins first: they refer to no name, and the names come after them on the wire, as at a
    // login that sent everything at once.
    return sendNextJoin(connection, sent) || sendNextTokens(connection, sent);
}

const CClientInfo* CLoginBurst::nextLiveJoin() const
{
    const std::vector<CClientInfo*>& loggedIn = mSession.mLoggedIn;
    auto it = std::upper_bound(loggedIn.begin(), loggedIn.end(), mJoinCursor,
                               [](uint32_t id, const CClientInfo* c) { return id < c->mId; });
    // Those who logged in after the newcomer (itself included) are announced by relays.
    while (it != loggedIn.end() && (*it)->mLoginSerial >= mLoginSerial)
        ++it;
    return it == loggedIn.end() ? nullptr : *it;
}

const CPacketWriter* CLoginBurst::nextDepartedJoin(uint64_t below, uint32_t& id) const
{
    const auto& departed = mSession.mDepartedJoins;
    // Above the cursor means not described yet: the cursor only moves up.
    for (auto it = departed.upper_bound(mJoinCursor); it != departed.end() && it->first < below; ++it)
    {
        const CSession::CDepartedJoin& join = it->second;
        if (join.mLoginSerial < mLoginSerial && join.mLeftAfter >= mLoginSerial)
        {
            id = it->first;
            return &join.mJoin;
        }
    }
    return nullptr;
}

bool CLoginBurst::sendNextJoin(INetworkConnection& connection, std::size_t& sent)
{
    if (mJoinsDone)
        return false;
    const CClientInfo* live = nextLiveJoin();
    uint32_t departedId = 0;
    if (const CPacketWriter* departed = nextDepartedJoin(live ? live->mId : uint64_t{1} << 32, departedId))
    {
        connection.sendPacket(*departed, nullptr, false);
        sent += static_cast<std::size_t>(departed->getSize());
        mJoinCursor = departedId;
        return true;
    }
    if (!live)
    {
        mJoinsDone = true;
        return false;
    }
    CPacketWriter join = CPacketWriter::initClientPacket(tPacketType::JoinLeaveD, mOutputIds.get());
    CSession::writeJoin(join, *live);
    connection.sendPacket(join, nullptr, false);
    sent += static_cast<std::size_t>(join.getSize());
    mJoinCursor = live->mId;
    return true;
}

const COutputAssocs::Entry* CLoginBurst::nextName(uint64_t afterSerial) const
{
    const COutputAssocs& names = *mSession.mBroadcastAssocs;
    for (const COutputAssocs::Entry* entry = names.nextBySerial(afterSerial); entry;
         entry = names.nextBySerial(entry->mToken->getSerial()))
    {
        // Later ids are defined by the relays that gave them, which follow the burst.
        if (entry->mId <= mLastIdAtLogin)
            return entry;
    }
    return nullptr;
}

bool CLoginBurst::sendNextTokens(INetworkConnection& connection, std::size_t& sent)
{
    constexpr int64_t kMaxPacket = INetworkConnection::kMaxPacket;
    CPacketWriter tokens = CPacketWriter::initClientPacket(tPacketType::Tokens, mOutputIds.get());
    bool holdsEntries = false;
    while (mNamesLeft > 0)
    {
        const COutputAssocs::Entry* entry = nextName(mNameCursor);
        if (!entry)
        {
            mNamesLeft = 0;  // cannot happen while every listed id is kept; ends the walk if it did
            break;
        }
        const std::string& name = entry->mToken->getName();
        const int64_t size = int64_t{CPacketWriter::varU32Size(entry->mId)} + static_cast<int64_t>(name.size()) + 1;
        if (holdsEntries && tokens.getSize() + size + 1 > kMaxPacket)
            break;
        mNameCursor = entry->mToken->getSerial();
        --mNamesLeft;
        // The relay that defined a name carried it with more around it, so every name fits a
        // packet of its own. One that did not could only come from a relay never sent.
        if (1 + size + 1 > kMaxPacket)
        {
            mSession.logWarning(CLogger::format(
                "Zandrel Server: Client [%s] is not told of session-wide id %u: its name of %llu bytes does not fit a "
                "frame.",
                formatPronounceable(mClientId).c_str(), static_cast<unsigned>(entry->mId),
                static_cast<unsigned long long>(name.size())));
            continue;
        }
        tokens.writeVarU32(entry->mId);
        tokens.writeString(name);
        holdsEntries = true;
    }
    if (!holdsEntries)
        return false;
    tokens.writeU8(0);
    connection.sendPacket(tokens, nullptr, false);
    sent += static_cast<std::size_t>(tokens.getSize());
    return true;
}

bool CLoginBurst::remains() const
{
    uint32_t departedId = 0;
    return mNamesLeft > 0
           || (!mJoinsDone && (nextLiveJoin() != nullptr || nextDepartedJoin(uint64_t{1} << 32, departedId) != nullptr));
}
