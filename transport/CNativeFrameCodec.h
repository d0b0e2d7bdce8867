#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

// A received native frame that cannot be a packet: an escape count above 31, content longer
// than a receiver can hold, a first frame without the "h" CR LF preamble, or content too short to
// hold the trailer. The connection that received it ends.
class CBrokenFrame : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The zero-run escaping of native frames and their size limits. Stateless.
//
// On the wire a frame is its escaped content followed by the frame end 00 00. A non-zero byte
// stands for itself; a run of k zero bytes becomes k / 31 pairs 00 1F and, when k % 31 is not 0,
// one pair 00 (k % 31). A count byte is never 0, so the escaped content never holds two zero
// bytes in a row and the first 00 00 after a frame's start ends it.
class CNativeFrameCodec
{
public:
    // Unescaped content of one frame (preamble, packet and trailer): what a receiver can hold.
    static constexpr std::size_t kMaxContent = 10240;
    // An escaped frame with its frame end: the size of the receive area and of the send buffer.
    static constexpr std::size_t kMaxFrame = 15363;
    // The random trailer behind every packet.
    static constexpr std::size_t kTrailerSize = 2;
    // The plaintext start of a client's first frame: the first three bytes of its Hello packet.
    static constexpr std::size_t kPreambleSize = 3;
    static constexpr std::uint8_t kPreamble[kPreambleSize] = {'h', 13, 10};
    // The longest zero run that one escape pair stands for.
    static constexpr std::uint8_t kMaxRun = 31;

    // The most bytes that escaping n content bytes can take, frame end included (alternating
    // zero and non-zero bytes are the worst case).
    static constexpr std::size_t escapedBound(std::size_t n) { return (3 * n + 5) / 2; }

    // Writes the escaped content and the frame end to out, which has room for escapedBound(n)
    // bytes; returns the bytes written.
    static std::size_t escape(const std::uint8_t* content, std::size_t n, std::uint8_t* out);
    // The same for leadingZeros zero bytes followed by the n content bytes, without the zeros
    // in memory; out has room for escapedBound(leadingZeros + n) bytes.
    static std::size_t escapeAfterZeros(std::size_t leadingZeros, const std::uint8_t* content, std::size_t n,
                                        std::uint8_t* out);

    // Undoes the escaping of n escaped bytes (the frame end not included) into out, which holds
    // capacity bytes; returns the content length. Throws CBrokenFrame for a count above 31, for a
    // zero byte without its count, and when the content would not fit in capacity bytes.
    static std::size_t unescape(const std::uint8_t* escaped, std::size_t n, std::uint8_t* out,
                                std::size_t capacity);
};
