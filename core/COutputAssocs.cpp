#include "core/COutputAssocs.h"

COutputAssocs::COutputAssocs(CTokenList* tokens) : mTokenList(tokens)
{
    mEntries.emplace_back();
}

uint32_t COutputAssocs::getId(const CToken* token) const
{
    const uint32_t index = token->getIndex();
    return index < mEntries.size() ? mEntries[index].mId : 0;
}

uint32_t COutputAssocs::assignId(CToken* token)
{
    const uint32_t index = token->getIndex();
    if (index >= mEntries.size())
        mEntries.resize(static_cast<size_t>(index) + 1);
    Entry& entry = mEntries[index];
    if (entry.mId == 0)
    {
        entry.mId = mNextId++;
        entry.mToken = token;
    }
    return entry.mId;
}

CToken* COutputAssocs::getOrCreateToken(const std::string& name)
{
    return mTokenList->getOrCreate(name);
}

COutputAssocs::Iterator COutputAssocs::begin() const
{
    Iterator it(*this, 0);
    it.next();
    return it;
}

COutputAssocs::Iterator COutputAssocs::end() const
{
    return Iterator(*this, mEntries.size());
}

void COutputAssocs::Iterator::next()
{
    const std::deque<Entry>& entries = mTable->mEntries;
    if (mSlot >= entries.size())
        throw 0;
    do
        ++mSlot;
    while (mSlot < entries.size() && entries[mSlot].mId == 0);
}

const COutputAssocs::Entry& COutputAssocs::Iterator::current() const
{
    return mTable->mEntries.at(mSlot);
}
