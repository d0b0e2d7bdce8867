#include "transport/CReceiveArea.h"

#include <cstring>

CReceiveArea::CReceiveArea() : mBytes(new std::uint8_t[kCapacity]) {}

void CReceiveArea::consume(std::size_t n)
{
    if (n == 0)
        return;
    std::memmove(mBytes.get(), mBytes.get() + n, mPending - n);
    mPending -= n;
}
