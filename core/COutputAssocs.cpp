#include "core/COutputAssocs.h"

#include <stdexcept>

COutputAssocs::COutputAssocs(CTokenList* tokens) : mTokenList(tokens) {}

COutputAssocs::~COutputAssocs()
{
    mEntries.clear();
    mTokenList->trimReleasedMemory();
}

uint32_t COutputAssocs::assignId(CToken* token)
{
    Entry& entry = mEntries.slot(token->getIndex());
    if (entry.mId == 0)
    {
        entry.mToken = token;
        entry.mId = mNextId++;
    }
    return entry.mId;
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
