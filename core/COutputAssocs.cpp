#include "core/COutputAssocs.h"

#include <algorithm>
#include <stdexcept>

COutputAssocs::COutputAssocs(CTokenList* tokens, tOutputIdPolicy policy) : mTokenList(tokens), mPolicy(policy) {}

COutputAssocs::~COutputAssocs()
{
    mEntries.clear();
    mTokenList->trimReleasedMemory();
}

uint32_t COutputAssocs::assignId(CToken* token)
{
    Entry& entry = mEntries.slot(token->getIndex());
    if (entry.mId != 0)
        return entry.mId;
    const uint32_t id = nextId();
    if (mPolicy == tOutputIdPolicy::KeepForGood)
        mBySerial.emplace(token->getSerial(), token->getIndex());  // the only step that may throw
    entry.mToken = token;
    entry.mId = id;
    if (mPolicy == tOutputIdPolicy::KeepForGood)
    {
        ++mNextId;
        return id;
    }
    if (mFreeIds.empty())
        ++mNextId;
    else
        mFreeIds.pop();
    mHeldBytes += token->getName().size() + kEntryCost;
    if (mHeldBytes > mReclaimAt)
        reclaim(token);
    return id;
}

void COutputAssocs::reclaim(const CToken* keep)
{
    mEntries.eraseIf([this, keep](uint32_t, Entry& entry) {
        // A token that something else holds stays: letting it go here would free nothing.
        if (entry.mId == 0 || entry.mToken.get() == keep || entry.mToken->getRefCount() != 1)
            return false;
        try
        {
            mFreeIds.push(entry.mId);
        }
        catch (...)
        {
            return false;  // no room to remember the id: the entry stays as it is
        }
        mHeldBytes -= entry.mToken->getName().size() + kEntryCost;
        return true;
    });
    // What is still held is held by others too; waiting for it to double keeps the walks of the
    // whole table to a constant share of the ids given.
    mReclaimAt = std::max(kReclaimAfterBytes, 2 * mHeldBytes);
    // The tokens let go left the dictionary: give their memory back too.
    mTokenList->trimReleasedMemory();
}

const COutputAssocs::Entry* COutputAssocs::nextBySerial(uint64_t afterSerial) const
{
    const auto it = mBySerial.upper_bound(afterSerial);
    return it == mBySerial.end() ? nullptr : mEntries.find(it->second);
}

CToken* COutputAssocs::getOrCreateToken(const std::string& name)
{
    return mTokenList->getOrCreate(name);
}

COutputAssocs::Iterator COutputAssocs::begin() const
{
    Iterator it(mEntries.begin(), mEntries.end());
    // Slot 0 (or the first slot) may hold no id: the walk starts on the first one that does.
    if (it.mSlot != it.mEnd && it.mSlot.value().mId == 0)
        it.next();
    return it;
}

COutputAssocs::Iterator COutputAssocs::end() const
{
    return Iterator(mEntries.end(), mEntries.end());
}

void COutputAssocs::Iterator::next()
{
    if (mSlot == mEnd)
        throw 0;
    do
        ++mSlot;
    while (mSlot != mEnd && mSlot.value().mId == 0);
}

const COutputAssocs::Entry& COutputAssocs::Iterator::current() const
{
    if (mSlot == mEnd)
        throw std::out_of_range("COutputAssocs::Iterator: current() at the end");
    return mSlot.value();
}
