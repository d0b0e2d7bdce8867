#include "session/CJoinRelays.h"

#include "session/CClientInfo.h"
#include "session/CSession.h"

#include <algorithm>
#include <memory>
#include <new>

CJoinRelays::~CJoinRelays() = default;

void CJoinRelays::relay(CPacketWriter join, const std::vector<CClientInfo*>& recipients, std::uint32_t newcomerId)
{
    dropUnheld();
    const std::uint64_t index = mFirst + mJoins.size();
    const auto size = static_cast<std::size_t>(join.getSize());
    bool kept = false;
    for (CClientInfo* client : recipients)
    {
        if (client->mId == newcomerId || !client->mConnection)
            continue;
        CJoinRelay* open = client->mOpenJoinRelay;
        // Past what its ranges may owe, the client's joins go at once and count against its bound.
        if ((open || client->mConnection->outputBehind()) && client->mJoinBytesOwed + size <= kMaxOwed)
        {
            try
            {
                if (!kept)
                {
                    // Held for the walk: a range produced at once must not drop it under the
                    // clients still to come.
                    mJoins.emplace_back(std::move(join));
                    kept = true;
                }
                if (!open || !open->extend(index, size))
                {
                    auto source = std::make_unique<CJoinRelay>(*this, client->mId, index);
                    // The client's open range from now on; a source produced whole at once
                    // clears it again as it goes.
                    client->mOpenJoinRelay = source.get();
                    client->mJoinBytesOwed += size;
                    client->mConnection->sendFrom(std::move(source));
                    continue;
                }
                client->mJoinBytesOwed += size;
                continue;
            }
            catch (const std::bad_alloc&)
            {
                // Sent at once below, as to a client that keeps up.
            }
        }
        mSession.addRecipient(*client);
    }
    // Those that keep up get the join in one relay; the others' ranges hold it till then.
    mSession.sendToRecipients(kept ? at(index) : join);
    if (kept)
        release(index);
}

void CJoinRelays::release(std::uint64_t index)
{
    if (--mJoins[index - mFirst].mHolders == 0 && index == mFirst)
        dropUnheld();
}

void CJoinRelays::dropUnheld()
{
    // Sources only move forward and begin at the newest join, so a join before every source's
    // next one is owed by none.
    while (!mJoins.empty() && mJoins.front().mHolders == 0)
    {
        mJoins.pop_front();
        ++mFirst;
    }
}

CJoinRelay::CJoinRelay(CJoinRelays& log, std::uint32_t clientId, std::uint64_t index)
    : mLog(log), mClientId(clientId), mNext(index), mEnd(index + 1),
      mOwed(static_cast<std::size_t>(log.at(index).getSize()))
{
    mLog.hold(mNext);
}

CJoinRelay::~CJoinRelay()
{
    if (CClientInfo* client = mLog.mSession.findClient(mClientId))
    {
        if (client->mOpenJoinRelay == this)
            client->mOpenJoinRelay = nullptr;
        client->mJoinBytesOwed -= std::min(client->mJoinBytesOwed, mOwed);
    }
    if (mNext < mEnd)
        mLog.release(mNext);
}

bool CJoinRelay::extend(std::uint64_t index, std::size_t size)
{
    if (index != mEnd)
        return false;
    if (mNext == mEnd)
        mLog.hold(index);
    ++mEnd;
    mOwed += size;
    return true;
}

bool CJoinRelay::produce(INetworkConnection& connection, std::size_t budget)
{
    const std::uint64_t from = mNext;
    const std::size_t owedBefore = mOwed;
    std::size_t sent = 0;
    while (mNext < mEnd && sent < budget)
    {
        const CPacketWriter& join = mLog.at(mNext);
        connection.sendPacket(join, nullptr, true);
        const auto size = static_cast<std::size_t>(join.getSize());
        sent += size;
        mOwed -= size;
        ++mNext;
    }
    if (mNext != from)
    {
        if (CClientInfo* client = mLog.mSession.findClient(mClientId))
            client->mJoinBytesOwed -= std::min(client->mJoinBytesOwed, owedBefore - mOwed);
        // Hold the new next join before releasing the old one, which may drop the joins before it.
        if (mNext < mEnd)
            mLog.hold(mNext);
        mLog.release(from);
    }
    return mNext < mEnd;
}
