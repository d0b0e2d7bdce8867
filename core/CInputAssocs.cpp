#include "core/CInputAssocs.h"

CInputAssocs::CInputAssocs(CTokenList* tokens) : mTokenList(tokens) {}

CToken* CInputAssocs::lookup(uint32_t id) const
{
    return id < mTokensById.size() ? mTokensById[id].get() : nullptr;
}

CToken* CInputAssocs::add(const std::string& name, uint32_t id)
{
    // 0 marks a definition on the wire and is never an id.
    if (id == 0 || id > kMaxId)
        throw 0;
    CToken* token = mTokenList->getOrCreate(name);
    if (id >= mTokensById.size())
        mTokensById.resize(static_cast<size_t>(id) + 1);
    mTokensById[id] = token;
    return token;
}
