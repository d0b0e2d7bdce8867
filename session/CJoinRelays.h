#pragma once

#include "core/CPacketWriter.h"
#include "session/INetworkConnection.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class CJoinRelay;
class CSession;
struct CClientInfo;

// Tells the logged-in clients of each newcomer's join without copying the announcement into
// every client's output at the login. A client whose output keeps up gets the relay at once, as
// any relay. A client whose output is behind (INetworkConnection::outputBehind) gets a packet
// source instead (CJoinRelay): a range of this log's joins that its connection produces as its
// socket drains, under the connection's per-pass allowance for sources. Consecutive joins to one
// client extend its range while nothing else was sent to it since (CClientInfo::mOpenJoinRelay),
// so a storm of logins costs a behind client one source, not one copy per newcomer.
//
// Order: a source goes where the relay would have gone, and later packets to the client wait
// behind it, so every client gets the same packets in the same order as from a relay at once.
// The joins are the packets as written at their logins: the position a join carries is the one
// of its login, as with a relay at once.
//
// Memory: the log keeps a join while a source still owes it, and no longer. A client's ranges owe
// it at most kMaxOwed bytes in all (CClientInfo::mJoinBytesOwed); further joins to it are sent at
// once and count against its connection's bound for a reader that falls behind, so a client that
// reads nothing still loses its connection and cannot keep the log growing for long.
//
// Owned by the session, which outlives every connection and so every source. Network thread only.
class CJoinRelays
{
public:
    // What one client's ranges may owe before further joins are sent to it at once.
    static constexpr std::size_t kMaxOwed = std::size_t(1) << 20;

    explicit CJoinRelays(CSession& session) : mSession(session) {}
    ~CJoinRelays();
    CJoinRelays(const CJoinRelays&) = delete;
    CJoinRelays& operator=(const CJoinRelays&) = delete;

    // Relays the newcomer's join to every one of `recipients` (logged-in clients in ascending
    // id) but the newcomer. Never throws: without memory for a range, the join goes at once.
    void relay(CPacketWriter join, const std::vector<CClientInfo*>& recipients, std::uint32_t newcomerId);

    // Joins kept for sources (for tests).
    std::size_t kept() const { return mJoins.size(); }

private:
    friend class CJoinRelay;

    struct CEntry
    {
        // Held by the relay that adds it. Built in place: a failed allocation leaves the join
        // with the caller.
        explicit CEntry(CPacketWriter&& join) : mJoin(std::move(join)) {}
        CPacketWriter mJoin;
        std::size_t mHolders = 1;  // sources whose next join this is, and the relay under way
    };

    const CPacketWriter& at(std::uint64_t index) const { return mJoins[index - mFirst].mJoin; }
    // A source's next join is at index (which is kept until it is released).
    void hold(std::uint64_t index) { ++mJoins[index - mFirst].mHolders; }
    // Drops the joins no source owes any more: those before every source's next join.
    void release(std::uint64_t index);
    void dropUnheld();

    CSession& mSession;
    std::deque<CEntry> mJoins;
    std::uint64_t mFirst = 0;  // the index of mJoins.front()
};

// One client's range of joins, produced as its socket drains. Owned by the client's connection
// (INetworkConnection::sendFrom); registers itself as the client's open range while nothing else
// was sent to the client after it. Network thread only.
class CJoinRelay final : public IPacketSource
{
public:
    CJoinRelay(CJoinRelays& log, std::uint32_t clientId, std::uint64_t index);
    ~CJoinRelay() override;
    CJoinRelay(const CJoinRelay&) = delete;
    CJoinRelay& operator=(const CJoinRelay&) = delete;

    bool produce(INetworkConnection& connection, std::size_t budget) override;

    // Adds the join at index when it follows the range's last one; false otherwise.
    bool extend(std::uint64_t index, std::size_t size);

private:
    CJoinRelays& mLog;
    const std::uint32_t mClientId;
    std::uint64_t mNext;  // the next join to produce
    std::uint64_t mEnd;   // one past the last
    std::size_t mOwed;    // bytes of the joins from mNext on
};
