/*
 * Checks the packet cipher against the CFB128-AES128 test vectors, then checks the behaviour the
 * transport relies on. A cipher is a key and an initialisation vector given at construction. Each
 * encrypt or decrypt call starts again from that vector, so packets are independent. encryptFrom
 * continues a stream from a given feedback block. Input and output may be the same buffer. The
 * default cipher uses the shared key and a zero vector. One const cipher gives identical bytes
 * when used from several threads at once.
 */
#include "transport/CPacketCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits per byte. A trailing odd digit is ignored, and std::stoi throws on a
// non-hex pair.
Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The hex must yield at least b.size() bytes, because memcpy copies exactly the block's size. Any
// extra bytes are ignored.
CPacketCipher::Block block(const std::string& hex)
{
    const Bytes bytes = fromHex(hex);
    CPacketCipher::Block b{};
    std::memcpy(b.data(), bytes.data(), b.size());
    return b;
}

// NIST SP 800-38A, F.3.13 CFB128-AES128.Encrypt and F.3.14 CFB128-AES128.Decrypt.
const CPacketCipher nistCipher(block("2b7e151628aed2a6abf7158809cf4f3c"), block("000102030405060708090a0b0c0d0e0f"));
// The four vector blocks are concatenated so that the tests below can cut the stream at any byte
// offset.
const Bytes nistPlain = fromHex("6bc1bee22e409f96e93d7e117393172a"
                                "ae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52ef"
                                "f69f2445df4f9b17ad2b417be66c3710");
const Bytes nistCipherText = fromHex("3b3fd92eb72dad20333449f8e83cfb4a"
                                     "c8a64537a0b3a93fcde3cdad9f1ce58b"
                                     "26751f67a3cbb140b1808cf187a4f4df"
                                     "c04b05357c5d1c0eeac4c66f9ff7f2e6");

// Decrypting into the buffer that still holds the ciphertext output checks that decrypt overwrites
// every byte it is given.
TEST(PacketCipher, MatchesTheCfb128Aes128Vectors)
{
    Bytes out(nistPlain.size());
    nistCipher.encrypt(nistPlain.data(), out.data(), out.size());
    EXPECT_EQ(out, nistCipherText);
    nistCipher.decrypt(nistCipherText.data(), out.data(), out.size());
    EXPECT_EQ(out, nistPlain);
}

TEST(PacketCipher, PartialLastBlockNeedsNoPadding)
{
    // CFB is a stream mode: 20 bytes encipher to the first 20 bytes of the full ciphertext.
    Bytes out(20);
    // Only 20 of the 64 plaintext bytes are read: the length argument, not the buffer, bounds the
    // work.
    nistCipher.encrypt(nistPlain.data(), out.data(), out.size());
    EXPECT_EQ(out, Bytes(nistCipherText.begin(), nistCipherText.begin() + 20));
}

// Two identical 5-byte calls must match. A following full-length call must then reproduce the
// vector from its first block, which would fail if the earlier calls had advanced any stored
// feedback.
TEST(PacketCipher, EveryCallStartsFromTheInitialisationVector)
{
    Bytes first(nistPlain.size()), second(nistPlain.size());
    nistCipher.encrypt(nistPlain.data(), first.data(), 5);
    nistCipher.encrypt(nistPlain.data(), second.data(), 5);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), Bytes(second.begin(), second.begin() + 5));
    // A short packet before does not shift the next one.
    nistCipher.encrypt(nistPlain.data(), first.data(), nistPlain.size());
    EXPECT_EQ(first, nistCipherText);
}

TEST(PacketCipher, ContinuesAStreamFromAFeedbackBlock)
{
    // From the first ciphertext block on, the rest of the stream enciphers as it did in one call.
    CPacketCipher::Block feedback;
    std::memcpy(feedback.data(), nistCipherText.data(), feedback.size());
    // 64 - 16 - 5 = 43 bytes, which is two full blocks plus 11 bytes. Output starts at ciphertext
    // offset 16 and must match there.
    Bytes rest(nistPlain.size() - 16 - 5);  // ends within a block
    nistCipher.encryptFrom(feedback, nistPlain.data() + 16, rest.data(), rest.size());
    EXPECT_EQ(rest, Bytes(nistCipherText.begin() + 16, nistCipherText.begin() + 16 + static_cast<long>(rest.size())));
}

TEST(PacketCipher, InPlaceProcessingGivesTheSameBytes)
{
    Bytes buffer = nistPlain;
    nistCipher.encrypt(buffer.data(), buffer.data(), buffer.size());
    EXPECT_EQ(buffer, nistCipherText);
    nistCipher.decrypt(buffer.data(), buffer.data(), buffer.size());
    EXPECT_EQ(buffer, nistPlain);
}

TEST(PacketCipher, DefaultUsesTheSharedKeyAndZeroVector)
{
    CPacketCipher::Block key{};
    std::memcpy(key.data(), "ZandrelSceneKey!", key.size());
    // A value-initialised Block is all zeros, so this matches the default cipher only if the
    // default uses a zero vector.
    const CPacketCipher explicitCipher(key, CPacketCipher::Block{});
    const CPacketCipher shared;
    Bytes a(nistPlain.size()), b(nistPlain.size());
    explicitCipher.encrypt(nistPlain.data(), a.data(), a.size());
    shared.encrypt(nistPlain.data(), b.data(), b.size());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, nistPlain);
    // Lengths 0, 1, 15, 16, 17 and 64 cover empty input, a lone partial block, an exact block, one
    // byte past a block and the whole vector. Decryption runs in place.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 64u})
    {
        Bytes round(length);
        shared.encrypt(nistPlain.data(), round.data(), length);
        shared.decrypt(round.data(), round.data(), length);
        EXPECT_EQ(round, Bytes(nistPlain.begin(), nistPlain.begin() + length)) << length;
    }
}

// Every connection's cipher uses the one key schedule of the shared key, from the network thread
// and, in tools, from several threads at once: it must never carry anything from one call, one
// object or one thread into another.
TEST(PacketCipher, ConnectionsSharingTheKeyScheduleGetTheSameBytesConcurrently)
{
    CPacketCipher::Block key{};
    std::memcpy(key.data(), CPacketCipher::kSharedKey, key.size());
    // The expected bytes come from a separately constructed cipher in one thread, before any
    // concurrency.
    const CPacketCipher ownSchedule(key, CPacketCipher::Block{});
    std::vector<Bytes> packets;
    for (std::size_t n = 0; n < 80; ++n)
    {
        // Packet lengths run from 0 to 79, so every partial-block remainder occurs.
        Bytes p(n);
        for (std::size_t i = 0; i < n; ++i)
            p[i] = static_cast<std::uint8_t>(n * 31 + i * 7);
        packets.push_back(p);
    }
    std::vector<Bytes> expected;
    for (const Bytes& p : packets)
    {
        Bytes c(p.size());
        ownSchedule.encrypt(p.data(), c.data(), c.size());
        expected.push_back(c);
    }

    // Each thread counts into its own element, so the counters need no locking. Each mismatch adds
    // 1 through the bool-to-int conversion.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
            {
                const CPacketCipher sender;  // a connection's
                const CPacketCipher receiver;  // another connection's
                for (std::size_t i = 0; i < packets.size(); ++i)
                {
                    // The offset t * 13 makes the four threads work on different packets at the
                    // same moment while still covering all 80.
                    const Bytes& p = packets[(i + t * 13) % packets.size()];
                    Bytes c(p.size());
                    sender.encrypt(p.data(), c.data(), c.size());
                    mismatches[t] += c != expected[(i + t * 13) % packets.size()];
                    receiver.decrypt(c.data(), c.data(), c.size());
                    mismatches[t] += c != p;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}
}  // namespace
