#pragma once

#include "core/CRefPtr.h"
#include "core/CToken.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

// The session's dictionary of node and field names: every name once, by name and by index.
// Tokens are only added, never removed, so a CToken* handed out stays valid while the list lives.
// Used on the network thread only (and on the main thread during start-up).
class CTokenList : public CRefCountible
{
public:
    CTokenList();

    // The token of that name, created (with the next index) when absent. Never null.
    CToken* getOrCreate(const std::string& name);

    // Lookups that create nothing: null when absent.
    CToken* findByName(const std::string& name) const;
    CToken* findByIndex(uint32_t index) const;

    // The number of tokens in the dictionary.
    uint32_t getTokenCount() const { return static_cast<uint32_t>(mByIndex.size() - 1); }

private:
    std::map<std::string, CRefPtr<CToken>> mByName;
    // Entry i holds the token of index i; entry 0 stays null so that no token has index 0.
    std::deque<CRefPtr<CToken>> mByIndex;
};
