#pragma once

#include <Poco/Random.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <set>
#include <string>

// Draws client ids at random: never 0, never one in use, never one released less than five to
// seven and a half minutes ago. Ids come from four ranges that match the 1-, 2-, 3- and 4-byte
// forms of the wire's variable-length integer, so that ids stay short while few clients are
// present; a range is used while its count of ids in use or in quarantine is at most its limit.
// A released id keeps counting against its range until its quarantine ends.
//
// Network thread only; no locks. Nothing here throws except std::bad_alloc.
class CClientIdPool
{
public:
    // The source of the current time; the default is the system clock. Tests pass their own.
    using Clock = std::function<Poco::Timestamp()>;

    explicit CClientIdPool(Clock clock = Clock());
    CClientIdPool(const CClientIdPool&) = delete;
    CClientIdPool& operator=(const CClientIdPool&) = delete;

    // A new id, neither in use nor in quarantine. Ends the quarantines that have run out first.
    std::uint32_t allocate();

    // Ends the id's use and puts it in quarantine for 300 to 450 seconds. An id that is not in use
    // (never allocated, or already released) is ignored.
    void release(std::uint32_t id);

    // Frees the ids whose quarantine has run out.
    void purgeExpired();

    bool isInUse(std::uint32_t id) const { return mUsed.count(id) != 0; }
    bool isQuarantined(std::uint32_t id) const { return mQuarantine.count(id) != 0; }

private:
    static int rangeOf(std::uint32_t id);
    Poco::Timestamp now() const;

    // The nodes of the three tables, in blocks of their own. A storm of clients that leave puts
    // thousands of ids in quarantine for minutes; taken from the general heap, each node would
    // land in a hole that the storm's freed buffers left and keep that page from going back to
    // the system until its quarantine ends.
    std::pmr::unsynchronized_pool_resource mNodes;
    std::pmr::set<std::uint32_t> mUsed{&mNodes};
    std::pmr::map<std::uint32_t, Poco::Timestamp> mQuarantine{&mNodes};
    std::pmr::multimap<Poco::Timestamp, std::uint32_t> mExpiries{&mNodes};
    std::uint32_t mCounters[4] = {0, 0, 0, 0};  // per range: ids in use or in quarantine
    Poco::Random mRandom;
    Clock mClock;
};

// The id text of log lines: one to three consonant-vowel-consonant groups ("bac", "bac-bab",
// "geb-sey-neb"), the shortest form that holds the number; 0 gives "000-000-000".
std::string formatPronounceable(std::uint32_t number);
