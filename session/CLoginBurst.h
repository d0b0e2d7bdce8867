#pragma once

#include "core/COutputAssocs.h"
#include "core/CPacketWriter.h"
#include "core/CRefPtr.h"
#include "session/INetworkConnection.h"

#include <cstddef>
#include <cstdint>

class CSession;
struct CClientInfo;

// What a newcomer is told of the scene after its AccessD: one join announcement per client that
// was logged in before it (ascending id), then the session-wide names with their ids in Tokens
// packets (in the order the names entered the dictionary). Produced a frame's worth at a time as
// the newcomer's socket drains, so that a large scene neither sits whole in the connection's
// output nor meets the bound meant for readers that fall behind.
//
// The newcomer's view stays the scene at its login followed by every change since: whatever
// changes after the login reaches it as relays, which its connection queues behind the burst.
// So the burst describes the clients logged in before the newcomer (not those after: their own
// join relays follow), tells the join of one that leaves before it was described (its leave relay
// follows), and lists the names whose session-wide ids were given before the login (later ones
// are defined by the relays that first carry them). A join carries the client's position when it
// is described; the position relays queued since end at the same place. A login tells no locks;
// lock changes after it arrive as relays like any other.
//
// It holds cursors into the session's tables, not a copy of them: a client id and a name serial,
// both of which stay meaningful while clients come and go and names are added (session-wide names
// are kept for good).
//
// Ownership: made by the session at login and handed to the newcomer's connection, which owns it
// and may destroy it at any time (close). It registers itself with the session for its life; the
// session outlives every connection. Network thread only.
class CLoginBurst final : public IPacketSource
{
public:
    // For the newcomer's record, which must be logged in already (after the other clients were told
    // of it). Throws std::bad_alloc only.
    CLoginBurst(CSession& session, const CClientInfo& newcomer);
    ~CLoginBurst() override;
    CLoginBurst(const CLoginBurst&) = delete;
    CLoginBurst& operator=(const CLoginBurst&) = delete;

    // Sends about budget bytes of the burst through the connection, at least one packet while any
    // remain. Sends nothing more once the newcomer's record is gone or has another connection.
    bool produce(INetworkConnection& connection, std::size_t budget) override;

    // The newcomer's login serial (CClientInfo::mLoginSerial).
    uint64_t loginSerial() const { return mLoginSerial; }

private:
    // Sends the next join the burst owes, or else the next Tokens packet (up to a frame of names),
    // and advances the cursor; adds the packet's size to `sent`. False when nothing remained.
    bool sendNext(INetworkConnection& connection, std::size_t& sent);
    bool sendNextJoin(INetworkConnection& connection, std::size_t& sent);
    bool sendNextTokens(INetworkConnection& connection, std::size_t& sent);
    // Whether any join or name remains to be sent.
    bool remains() const;
    // The first client logged in before the newcomer with an id above the cursor, or null.
    const CClientInfo* nextLiveJoin() const;
    // The first join kept by the session (CSession::mDepartedJoins) that this burst owes, with an
    // id above the cursor and below `below`, or null: a client logged in before the newcomer and
    // gone after its login.
    const CPacketWriter* nextDepartedJoin(uint64_t below, uint32_t& id) const;
    // The next listed name after the cursor, or null.
    const COutputAssocs::Entry* nextName(uint64_t afterSerial) const;

    CSession& mSession;
    const uint32_t mClientId;
    const uint64_t mLoginSerial;
    // The newcomer's own id table: the burst's packets are for it alone.
    const CRefPtr<COutputAssocs> mOutputIds;
    // Session-wide ids up to this one were given before the login.
    const uint32_t mLastIdAtLogin;
    // The id of the last client described (0: none yet). Once no join remains none can come back:
    // later logins are not described, and leaves only keep joins above the cursor.
    uint32_t mJoinCursor = 0;
    bool mJoinsDone = false;
    // The serial of the last name listed (0: none yet), and how many of the names to list
    // (every session-wide id up to mLastIdAtLogin) are left.
    uint64_t mNameCursor = 0;
    uint32_t mNamesLeft;
};
