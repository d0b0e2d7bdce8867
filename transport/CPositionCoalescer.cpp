/*
 * Copies each packet of a read into one byte store, recording its offset, its size and whether it
 * is a position, so that the hand-on can skip every position except the last.
 */
#include "transport/CPositionCoalescer.h"

CPositionCoalescer& CPositionCoalescer::forThisThread()
{
    static thread_local CPositionCoalescer coalescer;
    return coalescer;
}

void CPositionCoalescer::add(const std::uint8_t* data, std::size_t size)
{
    try
    {
        mPackets.push_back(CPacket{mBytes.size(), size, CSession::isAvatarPosition(data, size)});
        mBytes.insert(mBytes.end(), data, data + size);
    }
    catch (...)
    {
        forget();
        throw;
    }
}

std::size_t CPositionCoalescer::markReplaced(std::uint64_t& replaced) const
{
    std::size_t newest = mPackets.size();
    // For the packets position, other, position, position: newest is 3 and replaced grows by 2.
    for (std::size_t i = mPackets.size(); i-- > 0;)
        if (mPackets[i].mPosition)
        {
            newest = i;
            break;
        }
    for (std::size_t i = 0; i < newest; ++i)
        replaced += mPackets[i].mPosition ? 1 : 0;
    return newest;
}
