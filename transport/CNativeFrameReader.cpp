#include "transport/CNativeFrameReader.h"

#include <algorithm>
#include <memory>

namespace
{
std::uint8_t* threadContent()
{
    static thread_local std::unique_ptr<std::uint8_t[]> content(new std::uint8_t[CNativeFrameCodec::kMaxContent]);
    return content.get();
}

// Every frame is deciphered from a fresh cipher state, so one cipher (and its key schedules)
// serves all readers of a thread.
const CPacketCipher& threadCipher()
{
    static thread_local const CPacketCipher cipher;
    return cipher;
}
}  // namespace

CNativeFrameReader::CNativeFrameReader(CReceiveArea& area) : mArea(area) {}

bool CNativeFrameReader::nextPacket(std::uint8_t*& data, std::size_t& size)
{
    const std::uint8_t* bytes = mArea.data();
    for (; mScan < mArea.pending(); ++mScan)
    {
        if (bytes[mScan] != 0)
        {
            mAfterZero = false;
            continue;
        }
        if (!mAfterZero)
        {
            mAfterZero = true;
            continue;
        }
        // Second zero in a row: the frame end. Consume the frame before decoding it, so that
        // a broken frame is never looked at again.
        const std::size_t begin = mFrameStart;
        const std::size_t end = mScan - 1;
        mFrameStart = mScan + 1;
        ++mScan;
        mAfterZero = false;
        data = threadContent();
        size = decodeFrame(begin, end, data);
        return true;
    }
    // No complete frame left: keep the unfinished one at the start of the area.
    if (mFrameStart != 0)
    {
        mArea.consume(mFrameStart);
        mScan -= mFrameStart;
        mFrameStart = 0;
    }
    return false;
}

std::size_t CNativeFrameReader::decodeFrame(std::size_t begin, std::size_t end, std::uint8_t* content)
{
    const std::size_t length = CNativeFrameCodec::unescape(mArea.data() + begin, end - begin, content,
                                                           CNativeFrameCodec::kMaxContent);
    std::size_t cipherStart = 0;
    if (mFirstFrame)
    {
        mFirstFrame = false;
        const std::uint8_t* preamble = CNativeFrameCodec::kPreamble;
        if (length < CNativeFrameCodec::kPreambleSize
            || !std::equal(preamble, preamble + CNativeFrameCodec::kPreambleSize, content))
            throw CBrokenFrame("first frame without its preamble");
        cipherStart = CNativeFrameCodec::kPreambleSize;
    }
    if (length - cipherStart < CNativeFrameCodec::kTrailerSize)
        throw CBrokenFrame("frame shorter than its trailer");
    threadCipher().decrypt(content + cipherStart, content + cipherStart, length - cipherStart);
    return length - CNativeFrameCodec::kTrailerSize;
}
