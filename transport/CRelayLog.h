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
    // The packet bytes of the entries from `from` up to `to` (each a kept index or one past the
    // last), without a walk over them.
    std::size_t bytesBetween(std::uint64_t from, std::uint64_t to) const
    {
        return static_cast<std::size_t>(bytesBefore(to) - bytesBefore(from));
    }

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
        std::uint64_t mStart = 0;  // the bytes of every entry ever added before it
        CSharedFrameWriter::CKept mFrame;  // the packet enciphered and escaped, for every range that sends it
        std::size_t mHolders = 1;  // ranges whose next packet this is, and the caller of add until it releases
    };

    std::uint64_t bytesBefore(std::uint64_t index) const
    {
        return index - mFirst < mEntries.size() ? mEntries[index - mFirst].mStart : mAdded;
    }

    std::deque<CEntry> mEntries;
    std::uint64_t mFirst = 0;  // the index of mEntries.front()
    std::size_t mBytes = 0;  // of the entries kept
    std::uint64_t mAdded = 0;  // of every entry ever added
};

// One connection's range of the log's relays: the packets from one index on, in the log's order,
// produced as the socket drains. The connection hands it over where the first of them would have
// gone (INetworkConnection::sendFrom) and extends it with further relays only while nothing else
// was sent after it (COwner::mOpen), so that every other packet stays where it was sent.
//
// The open range's end is kept by its owner (COwner::mOpenEnd), which the connection reads
// anyway: a relay to thousands of clients that are behind extends each one's range without
// touching the range itself.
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

        // Adds the entry at index, of size bytes, to the open range when it follows its last
        // one; false otherwise. Inline: a relay to many clients that are behind extends one
        // range per client.
        bool extend(std::uint64_t index, std::size_t size)
        {
            if (!mOpen || index != mOpenEnd)
                return false;
            ++mOpenEnd;
            mOwed += size;
            return true;
        }

        std::size_t mOwed = 0;  // packet bytes its ranges still owe
        CRelayRange* mOpen = nullptr;  // the range that may still be extended, or null
        std::uint64_t mOpenEnd = 0;  // while one is open: one past its last packet
    };

    // The range of the entry at index (of size bytes) alone, open for the owner from now on.
    CRelayRange(CRelayLog& log, COwner& owner, std::uint64_t index, std::size_t size);
    ~CRelayRange() override;
    CRelayRange(const CRelayRange&) = delete;
    CRelayRange& operator=(const CRelayRange&) = delete;

    // The same as COwner::extend while this range is the open one; false otherwise.
    bool extend(std::uint64_t index, std::size_t size) { return mOwner.mOpen == this && mOwner.extend(index, size); }

    bool produce(INetworkConnection& connection, std::size_t budget) override;

private:
    // One past the last packet.
    std::uint64_t end() const { return mOwner.mOpen == this ? mOwner.mOpenEnd : mEnd; }

    CRelayLog& mLog;
    COwner& mOwner;
    std::uint64_t mNext;  // the next packet to produce; held in the log while the range owes it
    std::uint64_t mEnd;   // one past the last, while the range is not the open one
};
