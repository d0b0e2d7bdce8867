#include "transport/CSharedFrameWriter.h"

#include <cstring>
#include <string>

CSharedFrameWriter::CSharedFrameWriter()
    : mContent(new std::uint8_t[CNativeFrameCodec::kMaxContent]),
      mFrame(new std::uint8_t[CNativeFrameCodec::kMaxFrame]),
      mTail(new std::uint8_t[CNativeFrameCodec::kMaxContent])
{
}

CSharedFrameWriter& CSharedFrameWriter::forThisThread()
{
    thread_local CSharedFrameWriter writer;
    return writer;
}

void CSharedFrameWriter::prepare(const std::uint8_t* packet, std::size_t n)
{
    mPrepared = false;  // until the ciphertext below is complete
    mPacket.assign(packet, packet + n);
    std::uint8_t* content = mContent.get();
    if (n != 0)
        std::memcpy(content, packet, n);
    content[n] = 0;
    content[n + 1] = 0;
    mCipher.encrypt(content, content, n + CNativeFrameCodec::kTrailerSize);
    mTrailingZeros = 0;
    while (mTrailingZeros < n && content[n - 1 - mTrailingZeros] == 0)
        ++mTrailingZeros;
    // The escaped bytes up to the last non-zero byte, without the frame end: escaping keeps no
    // state across a non-zero byte, so the rest of the frame can be escaped separately.
    mPrefixLength =
        CNativeFrameCodec::escape(content, n - mTrailingZeros, mFrame.get()) - CNativeFrameCodec::kTrailerSize;
    mPrepared = true;
}

const std::uint8_t* CSharedFrameWriter::build(const std::uint8_t* packet, std::size_t n, std::uint16_t trailer,
                                              std::size_t& frameLength)
{
    if (n > CNativeFrameWriter::kMaxPacket)
        throw CFrameTooLong("packet of " + std::to_string(n) + " bytes does not fit a frame");
    if (!mPrepared || n != mPacket.size() || (n != 0 && std::memcmp(packet, mPacket.data(), n) != 0))
        prepare(packet, n);

    const std::uint8_t* content = mContent.get();
    constexpr std::size_t block = CPacketCipher::kBlockSize;
    // The zero trailer left the keystream itself in the ciphertext at the trailer's position.
    const auto first = static_cast<std::uint8_t>((trailer & 0xFF) ^ content[n]);
    std::uint8_t second = 0;
    if ((n + 1) % block != 0)
        second = static_cast<std::uint8_t>((trailer >> 8) ^ content[n + 1]);
    else
    {
        // The second byte starts a block whose keystream comes from the block that ends with
        // the first trailer byte (n >= 15 here, so that block lies wholly in the content).
        CPacketCipher::Block feedback;
        std::memcpy(feedback.data(), content + n + 1 - block, block - 1);
        feedback[block - 1] = first;
        const auto plain = static_cast<std::uint8_t>(trailer >> 8);
        mCipher.encryptFrom(feedback, &plain, &second, 1);
    }

    std::uint8_t* tail = mTail.get();
    if (mTrailingZeros != 0)
        std::memset(tail, 0, mTrailingZeros);
    tail[mTrailingZeros] = first;
    tail[mTrailingZeros + 1] = second;
    frameLength = mPrefixLength + CNativeFrameCodec::escape(tail, mTrailingZeros + CNativeFrameCodec::kTrailerSize,
                                                            mFrame.get() + mPrefixLength);
    return mFrame.get();
}
