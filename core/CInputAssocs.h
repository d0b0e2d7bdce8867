#pragma once

#include "core/CRefPtr.h"
#include "core/CTokenList.h"

#include <cstdint>
#include <deque>
#include <string>

// One connection's table of the token ids that the peer chose: id -> token of the session's
// CTokenList. Holds whatever the peer bound last for each id. Held through CRefPtr by the
// client's record and by the packet reader bound to it. Network thread only.
class CInputAssocs : public CRefCountible
{
public:
    // The largest id a peer may bind. The table grows to the largest bound id, so without a bound
    // one definition could make the server allocate gigabytes; 2^20 leaves a peer that numbers its
    // names 1, 2, 3, ... room for a million distinct names on one connection.
    static constexpr uint32_t kMaxId = 1u << 20;

    explicit CInputAssocs(CTokenList* tokens);

    // The token bound to the id; null when the id was never bound or lies beyond the table.
    CToken* lookup(uint32_t id) const;

    // Binds the id to the token of that name (created in the dictionary when new), replacing an
    // earlier binding of the id; the token bound before stays in the dictionary.
    // Throws the integer 0 (a malformed packet) for id 0 or an id above kMaxId; nothing changes then.
    CToken* add(const std::string& name, uint32_t id);

    // Entries in the table: the largest bound id + 1, or 0 while nothing is bound.
    size_t size() const { return mTokensById.size(); }

private:
    CRefPtr<CTokenList> mTokenList;
    std::deque<CRefPtr<CToken>> mTokensById;
};
