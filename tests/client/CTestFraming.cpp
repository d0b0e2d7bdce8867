/*
 * Implements the native frame coding. clientFrame enciphers a packet and its trailer, keeping the
 * Hello preamble in plaintext on the first frame, then escapes zero runs. serverPacket reverses
 * these steps for a received frame body. Both cipher directions share one helper that builds a new
 * AES CFB object per call, so no cipher state carries from one frame to the next.
 */
#include "tests/client/CTestFraming.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <stdexcept>

namespace
{
const std::uint8_t kKey[16] = {'Z', 'a', 'n', 'd', 'r', 'e', 'l', 'S', 'c', 'e', 'n', 'e', 'K', 'e', 'y', '!'};
const std::uint8_t kIv[16] = {};

// Each non-empty input gets its own cipher object, so every frame starts from the key and IV; an
// empty input returns empty output without one.
template <class Mode>
CTestFraming::Bytes run(const CTestFraming::Bytes& in)
{
    CTestFraming::Bytes out(in.size());
    if (!in.empty())
    {
        Mode mode(kKey, sizeof kKey, kIv);
        mode.ProcessData(out.data(), in.data(), in.size());
    }
    return out;
}
}  // namespace

CTestFraming::Bytes CTestFraming::escape(const Bytes& content)
{
    Bytes out;
    std::size_t i = 0;
    while (i < content.size())
    {
        if (content[i] != 0)
        {
            out.push_back(content[i++]);
            continue;
        }
        // Counts the whole zero run first, then emits it in pairs of at most 31: a run of 40 zeros
        // becomes 00 1F 00 09.
        std::size_t run = 0;
        while (i < content.size() && content[i] == 0)
            ++run, ++i;
        for (; run >= 31; run -= 31)
            out.insert(out.end(), {0, 31});
        if (run > 0)
            out.insert(out.end(), {0, static_cast<std::uint8_t>(run)});
    }
    // The frame end 00 00 cannot occur inside escaped content, since every escape pair carries a
    // count from 1 to 31.
    out.insert(out.end(), {0, 0});
    return out;
}

CTestFraming::Bytes CTestFraming::unescape(const Bytes& escaped)
{
    Bytes out;
    for (std::size_t i = 0; i < escaped.size(); ++i)
    {
        if (escaped[i] != 0)
        {
            out.push_back(escaped[i]);
            continue;
        }
        if (i + 1 == escaped.size() || escaped[i + 1] == 0 || escaped[i + 1] > 31)
            throw std::runtime_error("broken zero-run escape in a frame from the server");
        out.insert(out.end(), static_cast<std::size_t>(escaped[++i]), std::uint8_t{0});
    }
    return out;
}

CTestFraming::Bytes CTestFraming::encipher(const Bytes& plain)
{
    return run<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption>(plain);
}

CTestFraming::Bytes CTestFraming::decipher(const Bytes& cipher)
{
    return run<CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption>(cipher);
}

CTestFraming::Bytes CTestFraming::clientFrame(const Bytes& packet, bool first, std::uint16_t trailer)
{
    // Only a first frame keeps up to three leading bytes in plaintext; a packet shorter than that
    // stays wholly in plaintext, and only the trailer is enciphered.
    const std::size_t clear = first ? std::min<std::size_t>(3, packet.size()) : 0;
    Bytes rest(packet.begin() + static_cast<std::ptrdiff_t>(clear), packet.end());
    // The trailer follows the packet inside the ciphertext, low byte first.
    rest.push_back(static_cast<std::uint8_t>(trailer & 0xFF));
    rest.push_back(static_cast<std::uint8_t>(trailer >> 8));
    Bytes content(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(clear));
    const Bytes cipher = encipher(rest);
    content.insert(content.end(), cipher.begin(), cipher.end());
    return escape(content);
}

CTestFraming::Bytes CTestFraming::serverPacket(const Bytes& escaped)
{
    Bytes plain = decipher(unescape(escaped));
    if (plain.size() < 2)
        throw std::runtime_error("frame from the server shorter than its trailer");
    plain.resize(plain.size() - 2);
    return plain;
}
