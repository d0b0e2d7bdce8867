#include "core/CTokenList.h"

#include <ctime>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace
{
// What a token costs besides its name: the object, its dictionary entries and table slots.
constexpr size_t kTokenOverhead = 96;

std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
}  // namespace

void CToken::destroy()
{
    if (mList)
        mList->forget(*this);
    CRefCountible::destroy();
}

CTokenList::CTokenList()
{
    mByIndex.push_back(nullptr);
}

CTokenList::~CTokenList()
{
    for (CToken* token : mByIndex)
    {
        if (!token)
            continue;
        if (token->getRefCount() == 0)
            delete token;  // never held by anyone: nothing else will free it
        else
            token->mList = nullptr;
    }
}

CToken* CTokenList::getOrCreate(const std::string& name)
{
    const auto found = mByName.find(name);
    if (found != mByName.end())
        return found->second;

    uint32_t index = 0;
    while (!mFreeIndexes.empty())
    {
        const uint32_t candidate = mFreeIndexes.top();
        mFreeIndexes.pop();
        if (candidate < mByIndex.size())
        {
            index = candidate;
            break;
        }
    }
    // Room first, so that a failed allocation leaves no half-entered token behind.
    if (index == 0)
    {
        index = static_cast<uint32_t>(mByIndex.size());
        mByIndex.push_back(nullptr);
    }
    CToken* token = nullptr;
    try
    {
        token = new CToken(name, index, mLastSerial + 1, this);
        mByName.emplace(std::string_view(token->getName()), token);
        ++mLastSerial;
    }
    catch (...)
    {
        delete token;
        mFreeIndexes.push(index);
        throw;
    }
    mByIndex[index] = token;
    return token;
}

CToken* CTokenList::findByName(const std::string& name) const
{
    const auto it = mByName.find(name);
    return it == mByName.end() ? nullptr : it->second;
}

CToken* CTokenList::findByIndex(uint32_t index) const
{
    return index < mByIndex.size() ? mByIndex[index] : nullptr;
}

void CTokenList::forget(CToken& token)
{
    mByName.erase(std::string_view(token.getName()));
    const uint32_t index = token.getIndex();
    mByIndex[index] = nullptr;
    if (index + 1 == mByIndex.size())
    {
        // Cut free entries off the end; their indexes still in the heap are skipped when drawn.
        while (mByIndex.size() > 1 && mByIndex.back() == nullptr)
            mByIndex.pop_back();
    }
    else
    {
        try
        {
            mFreeIndexes.push(index);
        }
        catch (...)
        {
            // Called while a holder lets go, where nothing may throw: the index is then
            // just not reused.
        }
    }
    mReleasedBytes += token.getName().size() + kTokenOverhead;
}

void CTokenList::trimReleasedMemory()
{
    if (mReleasedBytes < mTrimAfterBytes)
        return;
    const std::chrono::nanoseconds cpuBefore = threadCpuTime();
    mReleasedBytes = 0;
    mByName.rehash(0);
    mByIndex.shrink_to_fit();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    // The thread's own CPU time: a pause of the machine during the trim raises no threshold.
    const double costInUnits = static_cast<double>((threadCpuTime() - cpuBefore).count()) /
                               std::chrono::nanoseconds(kTrimCostPerMiB).count();
    mTrimAfterBytes = costInUnits > 1 ? static_cast<size_t>(kTrimAfterBytes * costInUnits) : kTrimAfterBytes;
}
