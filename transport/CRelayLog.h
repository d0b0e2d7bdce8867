#pragma once

#include "core/CPacketWriter.h"
#include "session/INetworkConnection.h"
#include "transport/CSharedFrameWriter.h"

#include <cstddef>
#include <cstdint>
#include <deque>

class CRelayRange;

// The relays that connections whose output is behind still owe their readers, kept once for all
// of them. A relay to many clients that are behind (the newcomers of a login storm, each still
// reading what it is told at login) would otherwise be framed and copied into every one of their
// outputs, paid in full even for those that leave before reading it. Here each such recipient
// only extends a range over the log (CRelayRange), which its connection produces, like any packet
// source, as its socket drains.
//
// Memory: an entry is kept while a range still owes it, and no longer; ranges only move forward,
// so entries go from the front. What one connection's ranges may owe is bounded by the connection
// (CRelayRange::COwner), and what the log holds in all by kMaxKept: a relay that would pass it is
// refused, and the caller sends it at once.
//
// One per network thread (the reactor's), which outlives every connection and so every range.
// Network thread only.
class CRelayLog
{
public:
    // The most packet bytes the log keeps.
    static constexpr std::size_t kMaxKept = std::size_t(64) << 20;

    CRelayLog() = default;
    CRelayLog(const CRelayLog&) = delete;
    CRelayLog& operator=(const CRelayLog&) = delete;

    // Adds a copy of the relay, prepared by the thread's frame writer once for every range that
    // sends it, and returns its index. The relay fits a frame (CNativeFrameWriter::kMaxPacket).
    // Returns false when the copy would pass kMaxKept. The entry is held once, for the caller,
    // who releases it when the relay's recipients have their ranges. Throws std::bad_alloc with
    // nothing changed.
    bool add(const CPacketWriter& relay, std::uint64_t& index);
    // Keeps the entry at index, and every one after it, until the matching release.
    void hold(std::uint64_t index) { ++mEntries[index - mFirst].mHolders; }
    // Drops the entries nobody holds any more: those before every holder's entry.
    void release(std::uint64_t index);
    const CPacketWriter& at(std::uint64_t index) const { return mEntries[index - mFirst].mPacket; }

    // Entries kept (for tests).
    std::size_t kept() const { return mEntries.size(); }
    // Packet bytes kept (for tests).
    std::size_t bytes() const { return mBytes; }

private:
    friend class CRelayRange;

    struct CEntry
    {
        explicit CEntry(CPacketWriter&& packet) : mPacket(std::move(packet)) {}
        CPacketWriter mPacket;
        CSharedFrameWriter::CKept mFrame;  // the packet enciphered and escaped, for every range that sends it
        std::size_t mHolders = 1;  // ranges whose next packet this is, and the caller of add until it releases
    };

    std::deque<CEntry> mEntries;
    std::uint64_t mFirst = 0;  // the index of mEntries.front()
    std::size_t mBytes = 0;
};

// One connection's range of the log's relays: the packets from one index on, in the log's order,
// produced as the socket drains. The connection hands it over where the first of them would have
// gone (INetworkConnection::sendFrom) and extends it with further relays only while nothing else
// was sent after it (COwner::mOpen), so that every other packet stays where it was sent.
//
// Owned by the connection's output; network thread only.
class CRelayRange final : public IPacketSource
{
public:
    // A connection's bookkeeping of its ranges; outlives them.
    struct COwner
    {
        // What one connection's ranges may owe before its relays are sent at once, where the
        // bound for a reader that falls behind counts them.
        static constexpr std::size_t kMaxOwed = std::size_t(1) << 20;

        std::size_t mOwed = 0;  // packet bytes its ranges still owe
        CRelayRange* mOpen = nullptr;  // the range that may still be extended, or null
    };

    // The range of the entry at index (of size bytes) alone, open for the owner.
    CRelayRange(CRelayLog& log, COwner& owner, std::uint64_t index, std::size_t size);
    ~CRelayRange() override;
    CRelayRange(const CRelayRange&) = delete;
    CRelayRange& operator=(const CRelayRange&) = delete;

    // Adds the entry at index, of size bytes, when it follows the range's last one; false
    // otherwise. Inline: a relay to many clients that are behind extends one range per client.
    bool extend(std::uint64_t index, std::size_t size)
    {
        if (index != mEnd)
            return false;
        if (mNext == mEnd)
            mLog.hold(index);  // nothing else holds the range's place in the log
        ++mEnd;
        mOwed += size;
        mOwner.mOwed += size;
        return true;
    }

    bool produce(INetworkConnection& connection, std::size_t budget) override;

private:
    CRelayLog& mLog;
    COwner& mOwner;
    std::uint64_t mNext;  // the next packet to produce
    std::uint64_t mEnd;   // one past the last
    std::size_t mOwed = 0;  // bytes of the packets from mNext on
};
