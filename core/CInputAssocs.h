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
// Memory follows the bindings held now, not the ids named or the definitions ever sent: ids sit
// in a sparse table, and the name text bound at once is bounded (kMaxHeldBytes). A peer may
// rebind its ids as often as it likes: binding an id to the name it already has costs nothing,
// and rebinding it gives back the charge of the name it held.
class CInputAssocs : public CRefCountible
{
public:
    // The largest id a peer may bind; 2^20 leaves a peer that numbers its names 1, 2, 3, ... room
    // for a million distinct names on one connection.
    static constexpr uint32_t kMaxId = 1u << 20;
    // What one peer may hold bound at once: each binding counts its name's length plus
    // kBindingCost. The names bound stay in memory while they are bound (this table holds them),
    // so without a bound one connection could fill the server's memory. The fixed part keeps
    // floods of tiny distinct names, each costing a token and a slot, bounded as well. A client
    // that keeps a cache of ids meets it only with megabytes of distinct names bound at once.
    static constexpr size_t kMaxHeldBytes = size_t(4) << 20;
    static constexpr size_t kBindingCost = 64;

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
    // token that a packet's earlier field returned stays valid while the packet is handled (what
    // one packet replaces is bounded by the packet's own size). Throws the integer 0 (a malformed
    // packet) for id 0, an id above kMaxId, or a binding that would take the held names past
    // kMaxHeldBytes; nothing changes then.
    CToken* add(const std::string& name, uint32_t id);

    // Lets go of the tokens that add() replaced. Called between packets: no token pointer read
    // from an earlier packet may be used afterwards.
    void releaseReplaced() { mReplaced.clear(); }

    // Ids bound so far.
    size_t size() const { return mBoundCount; }
    // Slots the table holds (what it costs; at least size()).
    size_t slotCount() const { return mTokensById.slotCount(); }
    // Bytes of the bindings held now, as charged against kMaxHeldBytes.
    size_t heldBytes() const { return mHeldBytes; }

private:
    CRefPtr<CTokenList> mTokenList;
    CSparseIdTable<CRefPtr<CToken>> mTokensById;
    std::vector<CRefPtr<CToken>> mReplaced;
    size_t mBoundCount = 0;
    size_t mHeldBytes = 0;
};
