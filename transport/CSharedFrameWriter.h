#pragma once

#include "core/CPacketWriter.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CPacketCipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Builds the same native frames as CNativeFrameWriter, but enciphers and escapes a packet only
// once for all the frames that carry it in a row (one relay to many recipients).
//
// Why it may: every frame's cipher starts from the zero initialisation vector, so equal packets
// give equal ciphertext; only the two trailer bytes behind them differ per frame. In CFB mode
// with whole-block feedback the ciphertext of a byte is the plaintext XOR a keystream byte that
// depends only on the ciphertext blocks before the byte's own block. So the packet is enciphered
// once with a zero trailer, which leaves the keystream at the trailer's position in its place;
// a frame's trailer is XORed onto it. The one exception is a trailer whose second byte starts a
// new block: that block's keystream depends on the first trailer byte's ciphertext, so one block
// is enciphered for that byte, per frame. Escaping is run-length over zero bytes, so the escaped
// packet up to its last non-zero byte is kept, and per frame only its trailing zero run and the
// trailer are escaped behind it.
//
// The prepared packet is recognised by its writer's serial (CPacketWriter::getSerial), which
// changes with every change of the writer and is never reused, so an equal serial means equal
// bytes, without reading them: a stale frame is impossible.
//
// One per network thread (see forThisThread); not for concurrent use.
class CSharedFrameWriter
{
public:
    CSharedFrameWriter();
    CSharedFrameWriter(const CSharedFrameWriter&) = delete;
    CSharedFrameWriter& operator=(const CSharedFrameWriter&) = delete;

    // Per relay: prepare(packet); then per recipient either reserve maxFrameLength() bytes and
    // writeFrame(room, trailer) into them, or take frame(trailer). Either frame is byte for byte
    // what CNativeFrameWriter::build makes of the packet with that trailer.
    //
    // Enciphers and escapes the packet unless it is the one prepared last. Throws CFrameTooLong
    // when it exceeds CNativeFrameWriter::kMaxPacket bytes, and then leaves nothing prepared.
    // Inline: a relay asks once per recipient, and all but the first find it prepared.
    void prepare(const CPacketWriter& packet)
    {
        if (!mPrepared || mSerial != packet.getSerial())
            prepareNew(packet);
    }
    // After prepare: the prepared packet's frame with this trailer, in this object's own
    // storage, valid until the next call; frameLength receives its length. Throws
    // std::logic_error when nothing is prepared.
    const std::uint8_t* frame(std::uint16_t trailer, std::size_t& frameLength);
    // After prepare: the most bytes that writeFrame writes, whatever the trailer.
    std::size_t maxFrameLength() const { return frameBound(mPrefixLength, mTrailingZeros); }
    // After prepare: writes the prepared packet's frame with this trailer to room, which holds
    // maxFrameLength() bytes, and returns its length. Changes nothing here, so any number of
    // frames of one packet may be written in a row. Throws std::logic_error when nothing is
    // prepared.
    std::size_t writeFrame(std::uint8_t* room, std::uint16_t trailer) const;

    // A prepared packet's state, kept to be taken up again later (keep, takeUp): a packet sent
    // to several clients at different times is enciphered and escaped once all the same.
    class CKept
    {
    private:
        friend class CSharedFrameWriter;
        std::unique_ptr<std::uint8_t[]> mBytes;  // the ciphertext with its zero trailer, then the escaped prefix
        std::size_t mLength = 0;
        std::size_t mPrefixLength = 0;
        std::size_t mTrailingZeros = 0;
    };
    // After prepare: copies the prepared packet's state to kept. Throws std::logic_error when
    // nothing is prepared, and std::bad_alloc.
    void keep(CKept& kept) const;
    // Makes kept's state the prepared one, as the state of the writer whose serial is given: a
    // writer of the same bytes as the packet kept. Changes nothing when that one is prepared
    // already. Throws std::logic_error when kept holds nothing.
    void takeUp(const CKept& kept, std::uint64_t serial);
    // The same frames as maxFrameLength and writeFrame, of a kept state, without making it the
    // prepared one: frames of several kept packets are written in turn at no further cost.
    // Kept must hold a state.
    static std::size_t maxFrameLength(const CKept& kept) { return frameBound(kept.mPrefixLength, kept.mTrailingZeros); }
    std::size_t writeFrame(const CKept& kept, std::uint8_t* room, std::uint16_t trailer) const;

    // The calling thread's writer. Inline: a relay asks for it once per recipient.
    static CSharedFrameWriter& forThisThread()
    {
        thread_local CSharedFrameWriter writer;
        return writer;
    }

private:
    // The most bytes of a frame whose escaped prefix and trailing zero run are this long.
    static std::size_t frameBound(std::size_t prefixLength, std::size_t trailingZeros)
    {
        return prefixLength + CNativeFrameCodec::escapedBound(trailingZeros + CNativeFrameCodec::kTrailerSize);
    }
    // prepare for a packet other than the one prepared last.
    void prepareNew(const CPacketWriter& packet);
    // Enciphers the packet with a zero trailer and escapes it up to its trailing zero run.
    void prepare(const std::uint8_t* packet, std::size_t n, std::uint64_t serial);
    // Escapes the trailing zero run and the frame's two enciphered trailer bytes to out, for
    // the ciphertext (of a packet of n bytes and a zero trailer) that ends in that run.
    std::size_t writeTail(const std::uint8_t* content, std::size_t n, std::size_t trailingZeros, std::uint8_t* out,
                          std::uint16_t trailer) const;

    std::size_t mLength = 0;  // the prepared packet's
    bool mPrepared = false;
    std::uint64_t mSerial = 0;  // the prepared writer's serial
    std::unique_ptr<std::uint8_t[]> mContent;  // its ciphertext, zero trailer included
    std::unique_ptr<std::uint8_t[]> mFrame;  // the escaped prefix, then the last built frame's tail
    std::size_t mPrefixLength = 0;
    std::size_t mTrailingZeros = 0;
    CPacketCipher mCipher;
};
