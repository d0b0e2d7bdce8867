#include "transport/CSharedFrameWriter.h"

#include "core/CPacketWriter.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
void checkLength(std::size_t n)
{
    if (n > CNativeFrameWriter::kMaxPacket)
        throw CFrameTooLong("packet of " + std::to_string(n) + " bytes does not fit a frame");
}
}  // namespace

CSharedFrameWriter::CSharedFrameWriter()
    : mContent(new std::uint8_t[CNativeFrameCodec::kMaxContent]),
      mFrame(new std::uint8_t[CNativeFrameCodec::kMaxFrame])
{
}

void CSharedFrameWriter::prepare(const std::uint8_t* packet, std::size_t n, std::uint64_t serial)
{
    mPrepared = false;  // until the ciphertext below is complete
    mLength = n;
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
    mSerial = serial;
    mPrepared = true;
}

void CSharedFrameWriter::prepareNew(const CPacketWriter& packet)
{
    const auto n = static_cast<std::size_t>(packet.getSize());
    checkLength(n);
    prepare(packet.getData(), n, packet.getSerial());
}

void CSharedFrameWriter::keep(CKept& kept) const
{
    if (!mPrepared)
        throw std::logic_error("CSharedFrameWriter::keep without a prepared packet");
    const std::size_t content = mLength + CNativeFrameCodec::kTrailerSize;
    kept.mBytes.reset(new std::uint8_t[content + mPrefixLength]);
    std::memcpy(kept.mBytes.get(), mContent.get(), content);
    std::memcpy(kept.mBytes.get() + content, mFrame.get(), mPrefixLength);
    kept.mLength = mLength;
    kept.mPrefixLength = mPrefixLength;
    kept.mTrailingZeros = mTrailingZeros;
}

void CSharedFrameWriter::takeUp(const CKept& kept, std::uint64_t serial)
{
    if (!kept.mBytes)
        throw std::logic_error("CSharedFrameWriter::takeUp of nothing kept");
    if (mPrepared && mSerial == serial)
        return;
    mPrepared = false;  // until the state below is complete
    const std::size_t content = kept.mLength + CNativeFrameCodec::kTrailerSize;
    std::memcpy(mContent.get(), kept.mBytes.get(), content);
    std::memcpy(mFrame.get(), kept.mBytes.get() + content, kept.mPrefixLength);
    mLength = kept.mLength;
    mPrefixLength = kept.mPrefixLength;
    mTrailingZeros = kept.mTrailingZeros;
    mSerial = serial;
    mPrepared = true;
}

std::size_t CSharedFrameWriter::writeTail(const std::uint8_t* content, std::size_t n, std::size_t trailingZeros,
                                          std::uint8_t* out, std::uint16_t trailer) const
{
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

    if (trailingZeros == 0 && first != 0 && second != 0)
    {
        // Most frames: with no zero run before them, two non-zero bytes escape to themselves,
        // and the frame end follows.
        out[0] = first;
        out[1] = second;
        out[2] = 0;
        out[3] = 0;
        return 4;
    }
    const std::uint8_t trailerCipher[CNativeFrameCodec::kTrailerSize] = {first, second};
    return CNativeFrameCodec::escapeAfterZeros(trailingZeros, trailerCipher, CNativeFrameCodec::kTrailerSize, out);
}

std::size_t CSharedFrameWriter::writeFrame(std::uint8_t* room, std::uint16_t trailer) const
{
    if (!mPrepared)
        throw std::logic_error("CSharedFrameWriter::writeFrame without a prepared packet");
    std::memcpy(room, mFrame.get(), mPrefixLength);
    return mPrefixLength + writeTail(mContent.get(), mLength, mTrailingZeros, room + mPrefixLength, trailer);
}

std::size_t CSharedFrameWriter::writeFrame(const CKept& kept, std::uint8_t* room, std::uint16_t trailer) const
{
    // The kept bytes: the ciphertext with its zero trailer, then the escaped prefix.
    const std::uint8_t* content = kept.mBytes.get();
    std::memcpy(room, content + kept.mLength + CNativeFrameCodec::kTrailerSize, kept.mPrefixLength);
    return kept.mPrefixLength +
           writeTail(content, kept.mLength, kept.mTrailingZeros, room + kept.mPrefixLength, trailer);
}

const std::uint8_t* CSharedFrameWriter::frame(std::uint16_t trailer, std::size_t& frameLength)
{
    if (!mPrepared)
        throw std::logic_error("CSharedFrameWriter::frame without a prepared packet");
    frameLength = mPrefixLength + writeTail(mContent.get(), mLength, mTrailingZeros, mFrame.get() + mPrefixLength, trailer);
    return mFrame.get();
}
