#pragma once

#include "session/CSession.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The packets of one connection's read, on their way to the session: while the network thread is
// behind, an avatar position is held back until the next packet shows whether a newer position of
// the same client replaces it. A position that the next packet replaces is dropped unhandled: it
// would only have set what the newer one sets again, and relayed what the newer one relays in its
// place. Every other packet, and a position followed by anything else, is handed on in the order
// received, so nothing but replaced positions is lost, and the positions a recipient sees still
// move forward. The held position never outlives the read: release() hands it on.
//
// Owned by its connection; network thread only.
class CPositionCoalescer
{
public:
    // A position with more bytes after it than this is handed on as it comes.
    static constexpr std::size_t kMaxHeld = 32;

    // Hands the packet on, or holds it when coalescing and it is a position; a position held
    // before goes on first unless this packet replaces it (then `replaced` grows by one).
    // deliver(data, size) returns false when the connection no longer exists; so does take, at
    // once. What deliver throws passes, with nothing held.
    template <class Deliver>
    bool take(std::uint8_t* data, std::size_t size, bool coalescing, Deliver&& deliver, std::uint64_t& replaced)
    {
        if (coalescing && size <= kMaxHeld && CSession::isAvatarPosition(data, size))
        {
            if (mHeldSize != 0)
                ++replaced;
            std::memcpy(mHeld.data(), data, size);
            mHeldSize = size;
            return true;
        }
        return release(deliver) && deliver(data, size);
    }

    // Hands on the held position, if any.
    template <class Deliver>
    bool release(Deliver&& deliver)
    {
        if (mHeldSize == 0)
            return true;
        // A copy on the stack: the handling may end the connection, and this object with it.
        std::array<std::uint8_t, kMaxHeld> held = mHeld;
        const std::size_t size = mHeldSize;
        mHeldSize = 0;
        return deliver(held.data(), size);
    }

    bool holding() const { return mHeldSize != 0; }

private:
    std::array<std::uint8_t, kMaxHeld> mHeld{};
    std::size_t mHeldSize = 0;
};
