#pragma once

#include <cstdint>

// The generator of CSharedRandom. Outside that class so that its constructor is complete where
// the shared state is defined, which lets the compiler build that state at compile time.
struct CSharedRandomState
{
    static constexpr unsigned kWords = 31;  // the degree of the generator
    static constexpr unsigned kSeparation = 3;  // the distance between its two taps

    // Seed 1: what rand() starts from when nobody called srand. Constant-initialised, so
    // there is no start-up order to get wrong.
    constexpr CSharedRandomState() { reseed(1); }

    constexpr void reseed(unsigned seed)
    {
        // srand treats 0 as 1; the seed is taken as a signed 32-bit word.
        std::int32_t word = static_cast<std::int32_t>(seed == 0 ? 1u : seed);
        mWords[0] = static_cast<std::uint32_t>(word);
        for (unsigned i = 1; i < kWords; ++i)
        {
            // 16807 * word mod (2^31 - 1) without overflow (Schrage's method); C++ division
            // truncates towards zero as the C library's does, which matters for a seed at or
            // above 2^31.
            const std::int64_t hi = word / 127773;
            const std::int64_t lo = word % 127773;
            std::int64_t next = 16807 * lo - 2836 * hi;
            if (next < 0)
                next += 2147483647;
            word = static_cast<std::int32_t>(next);
            mWords[i] = static_cast<std::uint32_t>(word);
        }
        mFront = kSeparation;
        mRear = 0;
        for (unsigned i = 0; i < 10 * kWords; ++i)
            step();
    }

    constexpr std::uint32_t step()
    {
        // Unsigned words: the sum wraps as the library's does, without signed overflow.
        const std::uint32_t value = mWords[mFront] += mWords[mRear];
        mFront = mFront + 1 == kWords ? 0 : mFront + 1;
        mRear = mRear + 1 == kWords ? 0 : mRear + 1;
        return value >> 1;  // the lowest bit is the least random
    }

    std::uint32_t mWords[kWords] = {};
    unsigned mFront = 0;
    unsigned mRear = 0;
};

// The server's one random generator: glibc's rand() sequence, drawn inline.
//
// Every new connection reseeds it with the time; the frame trailers and the Hello reply's random
// byte draw from it. A relay draws once per recipient, and rand() costs a process-wide lock and
// a call through the PLT for every draw. This runs the same generator itself: the additive
// feedback generator that glibc's rand() uses by default (31 words, taps 3 apart, seeded by the
// Park-Miller sequence and run 310 steps before the first value), so a seed yields exactly the
// values that srand and rand would give, in the range 0 to 2^31 - 1. A draw is one addition,
// a shift and two index steps, inlined into the caller.
//
// Threads: one state for the process, without a lock. Only the network thread reseeds and draws
// while the server runs (a test may do so on its own thread while no server runs).
class CSharedRandom
{
public:
    CSharedRandom() = delete;

    // Restarts the sequence, as srand(seed) would. Once per connection: kept out of line.
    static void seed(unsigned seed);
    // The next value of the sequence, as rand() would return it.
    static int next() { return static_cast<int>(sState.step()); }

private:
    static inline CSharedRandomState sState;
};
