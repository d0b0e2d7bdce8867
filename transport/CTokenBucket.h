#pragma once

#include <chrono>

// How fast one connection may hand packets to the session: a bucket of up to `burst` tokens that
// fills at `perSecond` tokens a second and gives one per packet. A client that finds it empty is
// not read until the next token is there (nextToken): what it sent waits, nothing is dropped.
//
// Episodes: the first refusal after the bucket was last full begins one (beginsEpisode), so that
// a client held back again and again while it keeps sending too fast is reported once.
//
// A plain value; one connection's, network thread only.
class CTokenBucket
{
public:
    using Clock = std::chrono::steady_clock;

    // Off (every take succeeds) when perSecond is 0. A burst of 0 means one second's worth.
    CTokenBucket(unsigned perSecond, unsigned burst, Clock::time_point now);

    bool enabled() const { return mPerSecond > 0; }
    // Whether a token is there for the next packet (always, when off).
    bool ready(Clock::time_point now);
    // Takes the token of a packet that was handed on (after ready).
    void spend();
    // When the next whole token is there (now or later).
    Clock::time_point nextToken(Clock::time_point now) const;
    // True for the first refused take since the bucket was last full.
    bool beginsEpisode();

private:
    void refill(Clock::time_point now);

    double mPerSecond;
    double mBurst;
    double mTokens;
    Clock::time_point mLast;
    bool mInEpisode = false;
};
