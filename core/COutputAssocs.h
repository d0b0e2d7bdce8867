#pragma once

#include "core/CRefPtr.h"
#include "core/CSparseIdTable.h"
#include "core/CTokenList.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

// What an output table does with the names it gave ids.
enum class tOutputIdPolicy
{
    // Every id and its token are kept while the table lives; ids are never reused. The
    // session-wide table: relays define a name only once, and every newcomer is told the ids.
    KeepForGood,
    // Once the names that only this table holds pass kReclaimAfterBytes, they are let go and
    // their ids given out again, each with a fresh definition when next written (a definition
    // may rebind an id). One connection's table: a client that asks for ever new names must not
    // make it grow without end.
    Reclaim,
};

// A table of the token ids that this side chose: one per connection, and one session-wide table
// for relayed packets. Each token gets at most one id at a time, ids 1, 2, 3, ... in the order in
// which the table first wrote the tokens (a Reclaim table hands out a reclaimed id first).
// Keyed by token index, so "does this token have an id here" is one comparison and one read for
// the dense low indexes (the session's tokens reuse the lowest free index), and a map search for
// the rest; the table's memory follows the tokens it gave ids, not the highest index among them.
// Holds every token it gave an id while the id lasts. Held through CRefPtr by its owner (the
// client's record, or the session for the session-wide table) and by every packet writer that
// writes with it. Network thread only.
class COutputAssocs : public CRefCountible
{
public:
    // One slot: the token and its id, or null and 0 while the slot has no id.
    struct Entry
    {
        CRefPtr<CToken> mToken;
        uint32_t mId = 0;
    };

    // Walks the slots that hold an id, in token index order (not the order of the ids). Valid
    // while the table lives and gives no new id (assignId may move slots).
    class Iterator
    {
    public:
        // Moves on to the next slot with an id, or to the end. Throws the integer 0 at the end.
        void next();
        // The current slot. Only valid on a slot, not at the end.
        const Entry& current() const;

        Iterator& operator++() { next(); return *this; }
        const Entry& operator*() const { return current(); }
        const Entry* operator->() const { return &current(); }
        bool operator!=(const Iterator& other) const { return mSlot != other.mSlot; }
        bool operator==(const Iterator& other) const { return mSlot == other.mSlot; }

    private:
        friend class COutputAssocs;
        using Slot = CSparseIdTable<Entry>::ConstIterator;
        Iterator(Slot slot, Slot end) : mSlot(slot), mEnd(end) {}

        Slot mSlot;
        Slot mEnd;
    };

    // A Reclaim table lets go of the names that only it holds once their charge (name length
    // plus kEntryCost each) passes this, and again whenever it has doubled since the last time.
    static constexpr size_t kReclaimAfterBytes = size_t(1) << 20;
    static constexpr size_t kEntryCost = 64;

    explicit COutputAssocs(CTokenList* tokens, tOutputIdPolicy policy = tOutputIdPolicy::KeepForGood);
    // Releases the tokens, then lets the dictionary return what that freed.
    ~COutputAssocs() override;

    // The id this table gave the token; 0 when none yet.
    uint32_t getId(const CToken* token) const
    {
        const Entry* entry = mEntries.find(token->getIndex());
        // Only this token can sit at its index: the table holds the token of every slot with an
        // id, so no other live token shares that index.
        return entry ? entry->mId : 0;
    }
    // Gives the token the next id when it has none; returns its id. In a Reclaim table this may
    // let go of other tokens that only the table held (never the one given): a CToken* that the
    // caller got earlier stays valid only while something else holds it. Throws std::bad_alloc;
    // the token then has no id.
    uint32_t assignId(CToken* token);
    // The id that assignId gives the next token without one.
    uint32_t nextId() const { return mFreeIds.empty() ? mNextId : mFreeIds.top(); }
    // The highest id given so far (0 for none). In a KeepForGood table every id up to it is in use.
    uint32_t lastId() const { return mNextId - 1; }

    // The entry of the token that entered the dictionary first after the given serial (tokens
    // that have an id here, ordered by CToken::getSerial), or null when none did. Pass 0 for the
    // first. KeepForGood tables only (null otherwise). A walk by the last serial seen stays valid
    // while ids are given out: a token given an id behind it is simply not met.
    const Entry* nextBySerial(uint64_t afterSerial) const;
    // The token of that name in the table's dictionary, created when absent.
    CToken* getOrCreateToken(const std::string& name);

    // On the first slot that holds an id, or at the end.
    Iterator begin() const;
    // One past the last slot.
    Iterator end() const;

    // Slots the table holds (what it costs).
    size_t slotCount() const { return mEntries.slotCount(); }
    // Reclaim tables: the charge of the tokens that have an id here.
    size_t heldBytes() const { return mHeldBytes; }

private:
    // Lets go of every token that only this table holds, but `keep`.
    void reclaim(const CToken* keep);

    CRefPtr<CTokenList> mTokenList;
    // Keyed by token index; slot 0 is never used (no token has index 0).
    CSparseIdTable<Entry> mEntries;
    uint32_t mNextId = 1;
    const tOutputIdPolicy mPolicy;
    // KeepForGood: serial -> token index of every token with an id, for the walk by serial.
    std::map<uint64_t, uint32_t> mBySerial;
    // Reclaim: ids let go, lowest first (short ids keep references short); the charge held; and
    // the charge at which the next reclaim runs.
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> mFreeIds;
    size_t mHeldBytes = 0;
    size_t mReclaimAt = kReclaimAfterBytes;
};
