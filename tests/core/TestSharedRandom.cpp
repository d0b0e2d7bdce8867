#include "core/CSharedRandom.h"

#include <gtest/gtest.h>

#include <cstdlib>

// The frame trailers and the Hello reply keep the C library's sequence: a seed gives the values
// srand and rand give, including seeds that srand treats specially (0 acts as 1).
TEST(SharedRandomTest, ASeedGivesTheSequenceOfSrandAndRand)
{
    // Seeds from 2^31 up are negative as the generator's signed words.
    for (const unsigned seed : {0u, 1u, 2u, 42u, 127773u, 0x7FFFFFFFu, 0x80000000u, 0x9E3779B9u, 0xFFFFFFFFu,
                                0x5F3A9C21u})
    {
        std::srand(seed);
        CSharedRandom::seed(seed);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(CSharedRandom::next(), std::rand()) << "seed " << seed << ", draw " << i;
    }
}

// Before anybody seeds it, the generator gives what rand() gives before anybody calls srand;
// that state is built at compile time, so no start-up order can draw from a blank one.
TEST(SharedRandomTest, TheUnseededStateIsSeedOneAndBuiltAtCompileTime)
{
    constexpr CSharedRandomState unseeded;
    CSharedRandomState state = unseeded;
    std::srand(1);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(static_cast<int>(state.step()), std::rand()) << "draw " << i;
}
