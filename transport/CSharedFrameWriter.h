#pragma once

#include "transport/CNativeFrameWriter.h"
#include "transport/CPacketCipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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
// The packet is recognised by its bytes (compared in full), never by who built it, so a writer
// changed between two sends can never get a stale frame.
//
// One per network thread (see forThisThread); not for concurrent use.
class CSharedFrameWriter
{
public:
    CSharedFrameWriter();
    CSharedFrameWriter(const CSharedFrameWriter&) = delete;
    CSharedFrameWriter& operator=(const CSharedFrameWriter&) = delete;

    // The frame of the packet with this trailer, byte for byte what CNativeFrameWriter::build
    // returns; frameLength receives its length. Valid until the next call. Throws CFrameTooLong
    // when the packet exceeds CNativeFrameWriter::kMaxPacket bytes.
    const std::uint8_t* build(const std::uint8_t* packet, std::size_t n, std::uint16_t trailer,
                              std::size_t& frameLength);

    // The calling thread's writer.
    static CSharedFrameWriter& forThisThread();

private:
    // Enciphers the packet with a zero trailer and escapes it up to its trailing zero run.
    void prepare(const std::uint8_t* packet, std::size_t n);

    std::vector<std::uint8_t> mPacket;  // the prepared packet's bytes
    bool mPrepared = false;
    std::unique_ptr<std::uint8_t[]> mContent;  // its ciphertext, zero trailer included
    std::unique_ptr<std::uint8_t[]> mFrame;  // the escaped prefix, then the last frame's tail
    std::unique_ptr<std::uint8_t[]> mTail;  // the trailing zero run and the trailer, unescaped
    std::size_t mPrefixLength = 0;
    std::size_t mTrailingZeros = 0;
    CPacketCipher mCipher;
};
