#pragma once

#include "transport/CByteVector.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// The 64-symbol text form in which HTTP clients upload their packets.
//
// Alphabet "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*" (values 0 to 63).
// Every 3 bytes b0 b1 b2 make the value b0 + 256 b1 + 65536 b2, written as four symbols, low six
// bits first. The 1 or 2 bytes left over are written the same way without the trailing symbols of
// value 0 (the first symbol always stays). A last character '0', '1' or '2' tells how many bytes
// the final group holds. An empty byte string is an empty text.
//
// Stateless; any thread.

// A text that cannot be decoded: its last character is no length digit from '0' to '3', or it
// names final bytes without any symbol to take them from.
class CText64Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Appends the text form of the bytes to text.
void encodeText64(const std::uint8_t* bytes, std::size_t length, std::string& text);

// Replaces the text held in the vector by the bytes it encodes (in place: the bytes never
// overtake the text). Characters outside the alphabet count as "_" (0). Throws CText64Error,
// leaving the vector's content unspecified.
void decodeText64(CByteVector& text);
