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
    const CRefPtr<CToken>* current = mTokensById.find(id);
    const CToken* held = current ? current->get() : nullptr;
    // A peer that repeats its definitions (in every packet, say) binds what it already has.
    if (held && held->getName() == name)
        return current->get();
    const size_t released = held ? held->getName().size() + kBindingCost : 0;
    const size_t cost = name.size() + kBindingCost;
    if (cost > kMaxHeldBytes - (mHeldBytes - released))
        throw 0;
    CRefPtr<CToken> token(mTokenList->getOrCreate(name));
    // Room first, so that a failed allocation leaves the binding as it was.
    if (held && mReplaced.size() == mReplaced.capacity())
        mReplaced.reserve(mReplaced.empty() ? 4 : 2 * mReplaced.size());
    CRefPtr<CToken>& bound = mTokensById.slot(id);
    if (bound.isNull())
        ++mBoundCount;
    else
        mReplaced.push_back(std::move(bound));
    bound = std::move(token);
    mHeldBytes = mHeldBytes - released + cost;
    return bound.get();
}
