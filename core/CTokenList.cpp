#include "core/CTokenList.h"

CTokenList::CTokenList()
{
    mByIndex.emplace_back();
}

CToken* CTokenList::getOrCreate(const std::string& name)
{
    CRefPtr<CToken>& entry = mByName[name];
    if (entry.isNull())
    {
        entry = new CToken(name, static_cast<uint32_t>(mByIndex.size()));
        mByIndex.push_back(entry);
    }
    return entry.get();
}

CToken* CTokenList::findByName(const std::string& name) const
{
    const auto it = mByName.find(name);
    return it == mByName.end() ? nullptr : it->second.get();
}

CToken* CTokenList::findByIndex(uint32_t index) const
{
    return index < mByIndex.size() ? mByIndex[index].get() : nullptr;
}
