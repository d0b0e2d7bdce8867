#pragma once

#include "core/CRefPtr.h"
#include "core/CToken.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The session's dictionary of node and field names: every name alive once, by name and by index.
//
// Ownership: the dictionary lists its tokens but does not hold them. The id tables that use a
// name hold its token; when the last one lets go, the token takes itself out of the dictionary
// (CToken::destroy) and its index becomes free for the next new name. So the dictionary holds
// the names in use, not every name ever seen. A CToken* handed out stays valid while something
// holds the token (and a new token that nobody takes stays until the dictionary goes). Tokens
// still held when the dictionary goes live on without it.
//
// Used on the network thread only (and on the main thread during start-up).
class CTokenList : public CRefCountible
{
public:
    CTokenList();
    ~CTokenList() override;

    // The token of that name, created (with the lowest free index and the next serial) when
    // absent. Never null.
    CToken* getOrCreate(const std::string& name);

    // Lookups that create nothing: null when absent.
    CToken* findByName(const std::string& name) const;
    CToken* findByIndex(uint32_t index) const;

    // The number of tokens in the dictionary.
    uint32_t getTokenCount() const { return static_cast<uint32_t>(mByName.size()); }

    // After tokens of at least kTrimAfterBytes went since the last call that acted: gives the
    // dictionary's spare room back and asks the allocator to return free memory to the system
    // (glibc keeps freed heap pages otherwise). Called when a connection's tables go, so that
    // what a departed client made the server allocate does not stay in its resident size.
    // The allocator walks its whole heap for this (about 100 ms for a large fragmented one), so
    // a trim that took longer than kTrimCostPerMiB raises the bytes the next one waits for in
    // proportion: clients that come and go cannot buy more than that much trimming per MiB of
    // names they made the server hold, whatever the heap.
    void trimReleasedMemory();
    static constexpr size_t kTrimAfterBytes = size_t(1) << 20;
    static constexpr std::chrono::milliseconds kTrimCostPerMiB{1};

private:
    friend class CToken;
    // Called by a token whose last holder let go: removes it and frees its index.
    void forget(CToken& token);

    // Keyed by a view of the token's own name, so a name is stored once.
    std::unordered_map<std::string_view, CToken*> mByName;
    // Entry i lists the token of index i, or null while index i is free; entry 0 stays null so
    // that no token has index 0. Ends with a token (free entries at the end are cut off).
    std::vector<CToken*> mByIndex;
    // Free indexes inside mByIndex, lowest first, so that indexes stay dense. May hold indexes
    // that a shrink of mByIndex cut off; those are skipped when drawn.
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> mFreeIndexes;
    // The serial of the last token made; 64 bits never run out.
    uint64_t mLastSerial = 0;
    // Estimated bytes of the tokens that went since the last trim.
    size_t mReleasedBytes = 0;
    // What the next trim waits for: kTrimAfterBytes, raised after a costly trim.
    size_t mTrimAfterBytes = kTrimAfterBytes;
};
