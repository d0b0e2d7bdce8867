#pragma once

#include "core/CRefPtr.h"
#include "core/CSparseIdTable.h"
#include "core/CTokenList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One connection's table of the token ids that the peer chose: id -> token of the session's
// CTokenList. Holds whatever the peer bound last for each id, and holds those tokens, so a name
// stays in the dictionary while this connection may still refer to it. Held through CRefPtr by
// the client's record and by the packet reader bound to it. Network thread only.
//
// Memory follows the definitions made, not the ids named: ids sit in a sparse table, and the
// name text one peer may define over the connection's life is bounded (kMaxDefinedBytes).
class CInputAssocs : public CRefCountible
{
public:
    // The largest id a peer may bind; 2^20 leaves a peer that numbers its names 1, 2, 3, ... room
    // for a million distinct names on one connection.
    static constexpr uint32_t kMaxId = 1u << 20;
    // What one peer may define in total: each definition counts its name's length plus
    // kDefinitionCost. The names a peer defines stay in memory while the connection lasts (its
    // tables hold them), so without a bound one connection could fill the server's memory. The
    // fixed part keeps floods of tiny distinct names, each costing a token, bounded as well.
    static constexpr size_t kMaxDefinedBytes = size_t(4) << 20;
    static constexpr size_t kDefinitionCost = 64;

    explicit CInputAssocs(CTokenList* tokens);
    // Releases the tokens, then lets the dictionary return what that freed.
    ~CInputAssocs() override;

    // The token bound to the id; null when the id was never bound (id 0 included).
    CToken* lookup(uint32_t id) const
    {
        const CRefPtr<CToken>* bound = mTokensById.find(id);
        return bound ? bound->get() : nullptr;
    }

    // Binds the id to the token of that name (created in the dictionary when new), replacing an
    // earlier binding of the id. The token bound before is held on until releaseReplaced(), so a
    // token that a packet's earlier field returned stays valid while the packet is handled.
    // Throws the integer 0 (a malformed packet) for id 0, an id above kMaxId, or a definition
    // past kMaxDefinedBytes; nothing changes then.
    CToken* add(const std::string& name, uint32_t id);

    // Lets go of the tokens that add() replaced. Called between packets: no token pointer read
    // from an earlier packet may be used afterwards.
    void releaseReplaced() { mReplaced.clear(); }

    // Ids bound so far.
    size_t size() const { return mBoundCount; }
    // Slots the table holds (what it costs; at least size()).
    size_t slotCount() const { return mTokensById.slotCount(); }
    // Bytes charged against kMaxDefinedBytes so far.
    size_t definedBytes() const { return mDefinedBytes; }

private:
    CRefPtr<CTokenList> mTokenList;
    CSparseIdTable<CRefPtr<CToken>> mTokensById;
    std::vector<CRefPtr<CToken>> mReplaced;
    size_t mBoundCount = 0;
    size_t mDefinedBytes = 0;
};
