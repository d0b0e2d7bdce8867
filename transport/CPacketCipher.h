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
// Memory: CFB runs the block cipher forwards in both directions, so one AES encryption key
// schedule serves encrypting and deciphering. The schedule of the shared key is built once for
// the process, on first use, and shared by every object made with the default constructor: a
// connection's cipher is a pointer and the initialisation vector. The schedule is only read
// (the block cipher's processing is const), and the feedback register lives on the caller's
// stack for the length of one call, so objects on different threads may share it.
// An object made with an explicit key owns its schedule.
//
// An object may be used by any number of threads at once. Nothing throws except std::bad_alloc.
class CPacketCipher
{
public:
    static constexpr std::size_t kKeySize = 16;
    static constexpr std::size_t kBlockSize = 16;
    using Block = std::array<std::uint8_t, kBlockSize>;

    // The key shared with every client: the 16 ASCII bytes of this text, without its NUL.
    static constexpr char kSharedKey[kKeySize + 1] = "ZandrelSceneKey!";

    // The shared key and a zero initialisation vector; allocates nothing.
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
    class CSchedule;  // a keyed AES encryption
    static const CSchedule& sharedSchedule();
    // CFB128 over length bytes from the feedback block, in either direction.
    void process(const Block& feedback, bool decipher, const std::uint8_t* input, std::uint8_t* output,
                 std::size_t length) const;

    std::unique_ptr<CSchedule> mOwned;  // null for the shared key
    const CSchedule* mSchedule;         // mOwned's, or the process's shared one
    Block mIv;
};
