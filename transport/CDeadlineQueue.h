#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

// Deadlines that come due in the order they were added, such as "this long after the connection
// was accepted" for every connection: a queue in which adding, cancelling and finding the
// earliest cost O(1), and nothing per deadline beyond one entry. A cancelled entry stays until it
// reaches the front (it is skipped there), so the queue holds at most the entries added within
// one delay: bounded by how fast connections come, not by how many there ever were.
//
// Owners are the caller's objects, not owned here; an owner cancels its ticket before it goes.
// Network thread only.
template <class Owner>
class CDeadlineQueue
{
public:
    using Clock = std::chrono::steady_clock;

    // Adds the owner's deadline. One earlier than the last one added (a connection that joins
    // after its TLS handshake, with its deadline counted from the accept) comes due with that
    // one, no earlier: late by at most the time it joined late. Returns the ticket that cancels
    // it (never 0).
    std::uint64_t add(Owner* owner, Clock::time_point due)
    {
        mEntries.push_back(CEntry{due, owner});
        return mFirstTicket + mEntries.size() - 1;
    }

    // Nothing for 0, or a ticket that has come due or was cancelled already.
    void cancel(std::uint64_t ticket)
    {
        if (ticket < mFirstTicket || ticket - mFirstTicket >= mEntries.size())
            return;
        mEntries[ticket - mFirstTicket].mOwner = nullptr;
        dropCancelled();
    }

    // The earliest deadline still pending.
    std::optional<Clock::time_point> next() const
    {
        if (mEntries.empty())
            return std::nullopt;
        return mEntries.front().mDue;
    }

    // The owner of the earliest deadline when it is due at `now`, taken out of the queue; null
    // when none is due.
    Owner* takeDue(Clock::time_point now)
    {
        if (mEntries.empty() || mEntries.front().mDue > now)
            return nullptr;
        Owner* owner = mEntries.front().mOwner;
        pop();
        dropCancelled();
        return owner;
    }

    std::size_t size() const { return mEntries.size(); }

private:
    struct CEntry
    {
        Clock::time_point mDue;
        Owner* mOwner;  // null: cancelled
    };

    void pop()
    {
        mEntries.pop_front();
        ++mFirstTicket;
    }
    void dropCancelled()
    {
        while (!mEntries.empty() && !mEntries.front().mOwner)
            pop();
    }

    std::deque<CEntry> mEntries;
    std::uint64_t mFirstTicket = 1;  // the ticket of mEntries.front()
};
