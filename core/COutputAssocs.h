#pragma once

#include "core/CRefPtr.h"
#include "core/CSparseIdTable.h"
#include "core/CTokenList.h"

#include <cstdint>
#include <string>

// A table of the token ids that this side chose: one per connection, and one session-wide table
// for relayed packets. Each token gets at most one id, ids 1, 2, 3, ... in the order in which
// the table first wrote the tokens; an id never changes or is reused while the table lives.
// Keyed by token index, so "does this token have an id here" is one comparison and one read for
// the dense low indexes (the session's tokens reuse the lowest free index), and a map search for
// the rest; the table's memory follows the tokens it gave ids, not the highest index among them.
// Holds every token it gave an id until the table goes. Held through CRefPtr by its owner (the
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

    explicit COutputAssocs(CTokenList* tokens);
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
    // Gives the token the next id when it has none; returns its id.
    uint32_t assignId(CToken* token);
    // The token of that name in the table's dictionary, created when absent.
    CToken* getOrCreateToken(const std::string& name);

    // On the first slot that holds an id, or at the end.
    Iterator begin() const;
    // One past the last slot.
    Iterator end() const;

    // Slots the table holds (what it costs).
    size_t slotCount() const { return mEntries.slotCount(); }

private:
    CRefPtr<CTokenList> mTokenList;
    // Keyed by token index; slot 0 is never used (no token has index 0).
    CSparseIdTable<Entry> mEntries;
    uint32_t mNextId = 1;
};
