#include "transport/CPacketCipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>

namespace
{
CPacketCipher::Block sharedKey()
{
    CPacketCipher::Block key{};
    std::copy_n(CPacketCipher::kSharedKey, CPacketCipher::kKeySize, key.begin());
    return key;
}
}  // namespace

struct CPacketCipher::Modes
{
    Modes(const Block& key, const Block& iv)
        : mEncryptor(key.data(), key.size(), iv.data()), mDecryptor(key.data(), key.size(), iv.data())
    {
    }
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption mEncryptor;
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption mDecryptor;
};

namespace
{
// Every packet starts from the initialisation vector: resynchronising clears the feedback
// register and the unused keystream of the previous packet.
template <class Mode>
void process(Mode& mode, const CPacketCipher::Block& iv, const std::uint8_t* input, std::uint8_t* output,
             std::size_t length)
{
    if (length == 0)
        return;
    mode.Resynchronize(iv.data(), static_cast<int>(iv.size()));
    mode.ProcessData(output, input, length);
}
}  // namespace

CPacketCipher::CPacketCipher() : CPacketCipher(sharedKey(), Block{}) {}

CPacketCipher::CPacketCipher(const Block& key, const Block& iv) : mIv(iv), mModes(std::make_unique<Modes>(key, iv)) {}

CPacketCipher::~CPacketCipher() = default;

void CPacketCipher::encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const
{
    process(mModes->mEncryptor, mIv, input, output, length);
}

void CPacketCipher::encryptFrom(const Block& feedback, const std::uint8_t* input, std::uint8_t* output,
                                std::size_t length) const
{
    process(mModes->mEncryptor, feedback, input, output, length);
}

void CPacketCipher::decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const
{
    process(mModes->mDecryptor, mIv, input, output, length);
}
