#pragma once

#include <cstdint>
#include <vector>

// The native wire format as a client sees it, written apart from the server's own code so that
// tests check the server's framing instead of repeating it:
// - a frame is the escaped content followed by 00 00; a zero run of k bytes is escaped as
//   k / 31 pairs 00 1F and, for k % 31 != 0, one pair 00 (k % 31);
// - the content is the packet followed by a two-byte little-endian trailer, enciphered with
//   AES-128 CFB (whole-block feedback, zero IV, no padding, fresh state per frame) under the
//   shared key "ZandrelSceneKey!";
// - a client's first frame keeps the packet's first three bytes ('h' CR LF) in plaintext.
// Stateless; any thread.
class CTestFraming
{
public:
    using Bytes = std::vector<std::uint8_t>;

    // Escaped content followed by the frame end.
    static Bytes escape(const Bytes& content);
    // The content of escaped bytes given without their frame end. Throws std::runtime_error for
    // a count of 0 or above 31, or a zero byte without its count.
    static Bytes unescape(const Bytes& escaped);

    // AES-128 CFB under the shared key and a zero IV, from a fresh state.
    static Bytes encipher(const Bytes& plain);
    static Bytes decipher(const Bytes& cipher);

    // The whole frame that a client sends for a packet. first: the connection's first frame,
    // whose packet must begin with 'h' CR LF (left in plaintext).
    static Bytes clientFrame(const Bytes& packet, bool first, std::uint16_t trailer);

    // The packet in the escaped content of a frame from the server (frame end not included):
    // unescaped, deciphered, trailer dropped. Throws std::runtime_error for a frame shorter than
    // a trailer or a broken escape.
    static Bytes serverPacket(const Bytes& escaped);
};
