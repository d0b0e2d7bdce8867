/*
 * Keeps the newest waiting relay of each sender in the order its first relay arrived, with a map
 * from sender to index so that put can overwrite in place. produce sends entries from mNext on,
 * and every relay that is added or sent moves the shared held count by one relay's size.
 */
#include "transport/CPendingPositions.h"

#include "core/CPacketWriter.h"

#include <algorithm>
#include <new>
#include <optional>

CPendingPositions::~CPendingPositions()
{
    // Only the entries from mNext on still count in held; the clamp keeps the shared count from
    // wrapping below zero.
    mHeld -= std::min(mHeld, (mEntries.size() - mNext) * CSession::kPositionRelaySize);
}

CPendingPositions::tPut CPendingPositions::put(std::uint32_t sender, const std::uint8_t* relay)
{
    const auto found = mWaiting.find(sender);
    if (found != mWaiting.end())
    {
        std::copy(relay, relay + CSession::kPositionRelaySize, mEntries[found->second].mRelay.begin());
        return tPut::Replaced;
    }
    // Overwriting a waiting relay costs nothing, so the limit applies only to a sender with
    // nothing waiting.
    if (mHeld + CSession::kPositionRelaySize > kMaxHeld)
        return tPut::Full;
    const auto it = mWaiting.emplace(sender, mEntries.size()).first;
    // The map entry is made first; if growing the vector throws, it is erased again so that put
    // leaves nothing changed.
    try
    {
        CEntry& entry = mEntries.emplace_back();
        entry.mSender = sender;
        std::copy(relay, relay + CSession::kPositionRelaySize, entry.mRelay.begin());
    }
    catch (...)
    {
        mWaiting.erase(it);
        throw;
    }
    mHeld += CSession::kPositionRelaySize;
    return tPut::Added;
}

bool CPendingPositions::produce(INetworkConnection& connection, std::size_t budget)
{
    std::size_t sent = 0;
    while (mNext < mEntries.size() && sent < budget)
    {
        const CEntry& entry = mEntries[mNext];
        std::optional<CPacketWriter> packet;
        try
        {
            packet.emplace(CPacketWriter::copyOf(entry.mRelay.data(), static_cast<std::int32_t>(entry.mRelay.size())));
        }
        catch (const std::bad_alloc&)
        {
            return true;  // kept, and asked for again as the socket drains
        }
        // Removed before the send, so a relay from the same sender put after this one waits as a
        // new entry behind the others.
        mWaiting.erase(entry.mSender);
        ++mNext;
        mHeld -= std::min(mHeld, CSession::kPositionRelaySize);
        sent += CSession::kPositionRelaySize;
        connection.sendPacket(*packet, nullptr, true);
    }
    if (mNext == mEntries.size())
        return false;
    // What was sent goes once it is most of the storage, so that a source that stays open for long
    // holds no more than it owes.
    if (mNext * 2 >= mEntries.size())
    {
        // With 10 entries of which 6 were sent, those 6 go and the 4 left are renumbered 0 to 3 in
        // the map.
        mEntries.erase(mEntries.begin(), mEntries.begin() + static_cast<std::ptrdiff_t>(mNext));
        mNext = 0;
        for (std::size_t i = 0; i < mEntries.size(); ++i)
            mWaiting.at(mEntries[i].mSender) = i;
    }
    return true;
}
