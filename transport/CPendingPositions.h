#pragma once

#include "session/CSession.h"
#include "session/INetworkConnection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// The avatar position relays that wait for one reader whose output is behind, at most one per
// sender. A position is state: a newer relay of the same sender carries everything an older one
// does, so while the older one still waits here, the newer one takes its place and the older one
// is never sent. The recipient's positions of each sender still only move forward.
//
// Order: the relays go out in the order of each sender's first waiting relay, each with the
// bytes of the newest. The connection hands the source over where the first relay would have
// gone (INetworkConnection::sendFrom) and adds further relays to it only while nothing else was
// sent after it (CConnectionOutput::lastSource): every other packet and line stays where it was
// sent, before or after all of this source's relays.
//
// Memory: each waiting relay counts its bytes in `held`, the connection's count over all its
// sources, which hold at most kMaxHeld: a relay beyond it is sent at once, and counts against the
// output's bound for a reader that falls behind like any packet.
//
// Owned by the connection's output; network thread only.
class CPendingPositions final : public IPacketSource
{
public:
    using tRelay = std::array<std::uint8_t, CSession::kPositionRelaySize>;

    // held outlives this object.
    explicit CPendingPositions(std::size_t& held) : mHeld(held) {}
    ~CPendingPositions() override;
    CPendingPositions(const CPendingPositions&) = delete;
    CPendingPositions& operator=(const CPendingPositions&) = delete;

    // What the position sources of one connection hold at most: the relays of some 30,000
    // senders, far more than a scene's clients that move at once.
    static constexpr std::size_t kMaxHeld = std::size_t(1) << 20;

    enum class tPut
    {
        Replaced,  // a relay of the same sender waited here: it is never sent
        Added,     // behind the others
        Full,      // not taken: the connection's sources hold kMaxHeld; send it at once
    };
    // Takes the relay of the sender's position (kPositionRelaySize bytes). Throws std::bad_alloc,
    // with nothing changed.
    tPut put(std::uint32_t sender, const std::uint8_t* relay);

    // Sends the waiting relays in order, about budget bytes of them.
    bool produce(INetworkConnection& connection, std::size_t budget) override;

private:
    struct CEntry
    {
        std::uint32_t mSender;
        tRelay mRelay;
    };

    std::vector<CEntry> mEntries;  // those from mNext on wait
    std::size_t mNext = 0;
    std::unordered_map<std::uint32_t, std::size_t> mWaiting;  // sender -> its entry's index
    std::size_t& mHeld;
};
