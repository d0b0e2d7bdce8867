#pragma once

#include "session/CSession.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// The packets of one connection's read while the network thread is behind: an avatar position
// for which a newer position of the same client follows in the same read is dropped before the
// session sees it. It would only have set what the newer one sets again, and relayed what the
// newer one relays in its place. Every other packet is handed on in the order received, and the
// positions that are handed on keep theirs, so nothing but replaced positions is lost and the
// positions a recipient sees still move forward.
//
// The packets are copied as they are cut (the framing hands each out in a buffer that the next
// one reuses) and handed on together when the read is done. Only a logged-in client's positions
// may be dropped: for any other client the first position ends the connection.
//
// One per network thread (forThisThread), shared by its connections: each read is handed on
// before the thread reads another. Network thread only.
class CPositionCoalescer
{
public:
    static CPositionCoalescer& forThisThread();

    // Copies one packet of the read. When it throws (no memory), the whole read is forgotten, so
    // that no packet of it is handed on later as another connection's.
    void add(const std::uint8_t* data, std::size_t size);
    bool empty() const { return mPackets.empty(); }

    // Hands on the packets added, without the positions that a later one replaces, and forgets
    // them all; `replaced` grows by the positions dropped. deliver(data, size) returns false when
    // the connection no longer exists: the rest is forgotten and false returned. What deliver
    // throws passes, with the rest forgotten too. Throws std::logic_error when called again from
    // within deliver.
    template <class Deliver>
    bool handOn(Deliver&& deliver, std::uint64_t& replaced)
    {
        if (mHandingOn)
            throw std::logic_error("a read is handed on inside another");
        CReset reset(*this);
        const std::size_t newest = markReplaced(replaced);
        for (std::size_t i = 0; i < mPackets.size(); ++i)
        {
            const CPacket& packet = mPackets[i];
            if (i < newest && packet.mPosition)
                continue;
            if (!deliver(mBytes.data() + packet.mOffset, packet.mSize))
                return false;
        }
        return true;
    }

private:
    struct CPacket
    {
        std::size_t mOffset;
        std::size_t mSize;
        bool mPosition;
    };

    // The index of the newest position (the number of packets when there is none); counts the
    // positions before it in `replaced`.
    std::size_t markReplaced(std::uint64_t& replaced) const;
    void forget()
    {
        mPackets.clear();
        mBytes.clear();
    }

    // Forgets the read however the hand-on ends.
    class CReset
    {
    public:
        explicit CReset(CPositionCoalescer& c) : mC(c) { mC.mHandingOn = true; }
        ~CReset()
        {
            mC.forget();
            mC.mHandingOn = false;
        }
        CReset(const CReset&) = delete;
        CReset& operator=(const CReset&) = delete;

    private:
        CPositionCoalescer& mC;
    };

    std::vector<std::uint8_t> mBytes;
    std::vector<CPacket> mPackets;
    bool mHandingOn = false;
};
