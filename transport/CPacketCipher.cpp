#include "transport/CPacketCipher.h"

#include <cryptopp/aes.h>

#include <cstring>

class CPacketCipher::CSchedule
{
public:
    explicit CSchedule(const std::uint8_t* key) : mAes(key, kKeySize) {}

    // out = AES(in) XOR mask, for whole blocks; in, mask and out may alias.
    void apply(const std::uint8_t* in, const std::uint8_t* mask, std::uint8_t* out) const
    {
        mAes.ProcessAndXorBlock(in, mask, out);
    }
    void apply(const std::uint8_t* in, std::uint8_t* out) const { mAes.ProcessBlock(in, out); }

private:
    CryptoPP::AES::Encryption mAes;
};

// Built on first use; C++ makes that initialisation thread-safe, and nothing writes to it after.
const CPacketCipher::CSchedule& CPacketCipher::sharedSchedule()
{
    static const CSchedule schedule(reinterpret_cast<const std::uint8_t*>(kSharedKey));
    return schedule;
}

// Each keystream block is AES of the previous ciphertext block (the feedback block first), so a
// call needs no state beyond its own stack.
void CPacketCipher::process(const Block& iv, bool decipher, const std::uint8_t* input, std::uint8_t* output,
                            std::size_t length) const
{
    Block feedback = iv;
    std::size_t done = 0;
    for (; length - done >= kBlockSize; done += kBlockSize)
    {
        if (!decipher)
        {
            mSchedule->apply(feedback.data(), input + done, output + done);
            std::memcpy(feedback.data(), output + done, kBlockSize);
        }
        else
        {
            // Keep the ciphertext first: with in-place processing the output overwrites it.
            Block cipherText;
            std::memcpy(cipherText.data(), input + done, kBlockSize);
            mSchedule->apply(feedback.data(), cipherText.data(), output + done);
            feedback = cipherText;
        }
    }
    if (done == length)
        return;
    Block stream;
    mSchedule->apply(feedback.data(), stream.data());
    for (std::size_t i = 0; done + i < length; ++i)
        output[done + i] = static_cast<std::uint8_t>(input[done + i] ^ stream[i]);
}

CPacketCipher::CPacketCipher() : mSchedule(&sharedSchedule()), mIv{} {}

CPacketCipher::CPacketCipher(const Block& key, const Block& iv)
    : mOwned(std::make_unique<CSchedule>(key.data())), mSchedule(mOwned.get()), mIv(iv)
{
}

CPacketCipher::~CPacketCipher() = default;

void CPacketCipher::encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const
{
    process(mIv, false, input, output, length);
}

void CPacketCipher::encryptFrom(const Block& feedback, const std::uint8_t* input, std::uint8_t* output,
                                std::size_t length) const
{
    process(feedback, false, input, output, length);
}

void CPacketCipher::decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const
{
    process(mIv, true, input, output, length);
}
