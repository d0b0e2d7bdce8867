#include "core/CSharedRandom.h"

#include <cstdint>
#include <cstdlib>

#ifdef __GLIBC__

namespace
{
// The library's own default: 128 bytes of state select the same additive feedback generator that
// rand() runs, and seed 1 is what rand() starts from when nobody called srand.
struct CState
{
    CState()
    {
        initstate_r(1, mBytes, sizeof mBytes, &mData);
    }

    alignas(std::int32_t) char mBytes[128] = {};
    random_data mData{};  // must be zero before initstate_r
};

CState& state()
{
    static CState s;
    return s;
}
}  // namespace

void CSharedRandom::seed(unsigned seed) { srandom_r(seed, &state().mData); }

int CSharedRandom::next()
{
    std::int32_t value = 0;
    random_r(&state().mData, &value);
    return value;
}

#else

void CSharedRandom::seed(unsigned seed) { std::srand(seed); }

int CSharedRandom::next() { return std::rand(); }

#endif
