#include "core/CInputAssocs.h"

CInputAssocs::CInputAssocs(CTokenList* tokens) : mTokenList(tokens) {}

CInputAssocs::~CInputAssocs()
{
    mReplaced.clear();
    mTokensById.clear();
    mTokenList->trimReleasedMemory();
}

CToken* CInputAssocs::add(const std::string& name, uint32_t id)
{
    // 0 marks a definition on the wire and is never an id.
    if (id == 0 || id > kMaxId)
        throw 0;
    const size_t cost = name.size() + kDefinitionCost;
    if (cost > kMaxDefinedBytes - mDefinedBytes)
        throw 0;
    CRefPtr<CToken> token(mTokenList->getOrCreate(name));
    CRefPtr<CToken>& bound = mTokensById.slot(id);
    if (bound.get() != token.get())
    {
        if (bound.isNull())
            ++mBoundCount;
        else
            mReplaced.push_back(std::move(bound));
        bound = std::move(token);
    }
    mDefinedBytes += cost;
    return bound.get();
}
