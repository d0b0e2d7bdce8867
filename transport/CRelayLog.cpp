#include "transport/CRelayLog.h"

#include <algorithm>

bool CRelayLog::add(const CPacketWriter& relay, std::uint64_t& index)
{
    const auto size = static_cast<std::size_t>(relay.getSize());
    if (mBytes + size > kMaxKept)
        return false;
    CEntry entry(CPacketWriter::copyOf(relay.getData(), relay.getSize()));
    // The relay's recipients that keep up find it prepared: nothing is enciphered for nothing.
    CSharedFrameWriter& writer = CSharedFrameWriter::forThisThread();
    writer.prepare(relay);
    writer.keep(entry.mFrame);
    entry.mStart = mAdded;
    mEntries.push_back(std::move(entry));
    mBytes += size;
    mAdded += size;
    index = mFirst + mEntries.size() - 1;
    return true;
}

void CRelayLog::release(std::uint64_t index)
{
    if (--mEntries[index - mFirst].mHolders != 0 || index != mFirst)
        return;
    // Ranges only move forward and begin at an entry they hold, so an entry before every range's
    // next one is owed by none.
    while (!mEntries.empty() && mEntries.front().mHolders == 0)
    {
        mBytes -= static_cast<std::size_t>(mEntries.front().mPacket.getSize());
        mEntries.pop_front();
        ++mFirst;
    }
}

CRelayRange::CRelayRange(CRelayLog& log, COwner& owner, std::uint64_t index, std::size_t size)
    : mLog(log), mOwner(owner), mNext(index), mEnd(index + 1)
{
    mLog.hold(index);
    mOwner.mOwed += size;
    if (mOwner.mOpen)
        mOwner.mOpen->mEnd = mOwner.mOpenEnd;  // that one keeps its end itself from now on
    mOwner.mOpen = this;
    mOwner.mOpenEnd = mEnd;
}

CRelayRange::~CRelayRange()
{
    const std::uint64_t last = end();
    if (mOwner.mOpen == this)
        mOwner.mOpen = nullptr;
    mOwner.mOwed -= std::min(mOwner.mOwed, mLog.bytesBetween(mNext, last));
    if (mNext < last)
        mLog.release(mNext);
}

bool CRelayRange::produce(INetworkConnection& connection, std::size_t budget)
{
    const std::uint64_t from = mNext;
    const std::uint64_t last = end();
    CSharedFrameWriter& writer = CSharedFrameWriter::forThisThread();
    std::size_t sent = 0;
    while (mNext < last && sent < budget)
    {
        const CRelayLog::CEntry& entry = mLog.mEntries[mNext - mLog.mFirst];
        const CPacketWriter& packet = entry.mPacket;
        const auto size = static_cast<std::size_t>(packet.getSize());
        // The connection's send finds the frame prepared, as for a relay to many at once.
        writer.takeUp(entry.mFrame, packet.getSerial());
        connection.sendPacket(packet, nullptr, true);
        sent += size;
        mOwner.mOwed -= std::min(mOwner.mOwed, size);
        ++mNext;
    }
    if (mNext != from)
    {
        // Hold the new next packet before releasing the old one, which may drop those before it.
        if (mNext < last)
            mLog.hold(mNext);
        mLog.release(from);
    }
    return mNext < last;
}
