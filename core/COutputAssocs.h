#pragma once

#include "core/CRefPtr.h"
#include "core/CTokenList.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// A table of the token ids that this side chose: one per connection, and one session-wide table
// for relayed packets. Each token gets at most one id, ids 1, 2, 3, ... in the order in which
// the table first wrote the tokens; an id never changes or is reused while the table lives.
// Indexed by token index, so "does this token have an id here" is one comparison and one read.
// Held through CRefPtr by its owner (the client's record, or the session for the session-wide
// table) and by every packet writer that writes with it. Network thread only.
class COutputAssocs : public CRefCountible
{
public:
    // One slot: the token and its id, or null and 0 while the slot has no id.
    struct Entry
    {
        CRefPtr<CToken> mToken;
        uint32_t mId = 0;
    };

    // Walks the slots that hold an id, in token index order (the order in which the tokens
    // entered the dictionary, not the order of the ids). Valid while the table lives and does
    // not grow (assignId may grow it).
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
        Iterator(const COutputAssocs& table, size_t slot) : mTable(&table), mSlot(slot) {}

        const COutputAssocs* mTable;
        size_t mSlot;
    };

    explicit COutputAssocs(CTokenList* tokens);

    // The id this table gave the token; 0 when none yet.
    uint32_t getId(const CToken* token) const;
    // Gives the token the next id when it has none; returns its id.
    uint32_t assignId(CToken* token);
    // The token of that name in the table's dictionary, created when absent.
    CToken* getOrCreateToken(const std::string& name);

    // On the first slot that holds an id, or at the end.
    Iterator begin() const;
    // One past the last slot.
    Iterator end() const;

private:
    CRefPtr<CTokenList> mTokenList;
    // Indexed by token index; slot 0 is never used (no token has index 0).
    std::deque<Entry> mEntries;
    uint32_t mNextId = 1;
};
