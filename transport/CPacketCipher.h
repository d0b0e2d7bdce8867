#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// The packet cipher of the native frames: AES-128 in CFB mode with whole-block (128-bit)
// feedback and no padding, so the ciphertext is exactly as long as the plaintext. Every call
// starts a fresh cipher state from the initialisation vector: nothing of one packet's state
// carries into the next, so packets can be deciphered independently and in any order.
//
// The server and every client share one key (kSharedKey) and a zero initialisation vector.
// The second constructor exists for checking the cipher against published test vectors.
//
// The AES key schedule is computed once per object; each call only resets the feedback register
// to the initialisation vector, which gives exactly the output of a new mode object per packet.
// An object may be used by one thread at a time. Nothing throws except std::bad_alloc.
class CPacketCipher
{
public:
    static constexpr std::size_t kKeySize = 16;
    static constexpr std::size_t kBlockSize = 16;
    using Block = std::array<std::uint8_t, kBlockSize>;

    // The key shared with every client: the 16 ASCII bytes of this text, without its NUL.
    static constexpr char kSharedKey[kKeySize + 1] = "ZandrelSceneKey!";

    // The shared key and a zero initialisation vector.
    CPacketCipher();
    CPacketCipher(const Block& key, const Block& iv);
    ~CPacketCipher();
    CPacketCipher(const CPacketCipher&) = delete;
    CPacketCipher& operator=(const CPacketCipher&) = delete;

    // Process length bytes from input to output. Input and output may be the same buffer
    // (in-place processing); otherwise they must not overlap.
    void encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const;
    void decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const;
    // Enciphers as the continuation of a stream at a block boundary: feedback is the ciphertext
    // block just before input (for the first block that is the initialisation vector). Lets a
    // packet's last bytes be enciphered again without its earlier blocks.
    void encryptFrom(const Block& feedback, const std::uint8_t* input, std::uint8_t* output,
                     std::size_t length) const;

private:
    struct Modes;  // the keyed encryptor and decryptor

    Block mIv;
    std::unique_ptr<Modes> mModes;
};
