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

// A new mode object per packet, so that every packet starts from the initialisation vector.
template <class Mode>
void process(const CPacketCipher::Block& key, const CPacketCipher::Block& iv,
             const std::uint8_t* input, std::uint8_t* output, std::size_t length)
{
    if (length == 0)
        return;
    Mode mode(key.data(), key.size(), iv.data());
    mode.ProcessData(output, input, length);
}
} // namespace

CPacketCipher::CPacketCipher() : mKey(sharedKey()), mIv{} {}

CPacketCipher::CPacketCipher(const Block& key, const Block& iv) : mKey(key), mIv(iv) {}

void CPacketCipher::encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const
{
    process<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption>(mKey, mIv, input, output, length);
}

void CPacketCipher::decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t length) const
{
    process<CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption>(mKey, mIv, input, output, length);
}
