#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads RESP3 values from received bytes, from a position on. Every read returns false when the
// bytes end before the value does (the caller then waits for more, and reads again from the
// value's start); a type byte it does not know throws std::runtime_error. The bytes are only
// read and must outlive the reader. Any thread.
class CRespReader
{
public:
    CRespReader(const std::uint8_t* data, std::size_t size, std::size_t pos) : mData(data), mSize(size), mPos(pos) {}

    // Where the next value starts.
    std::size_t pos() const { return mPos; }
    // The type byte of the next value; '\0' when the bytes have ended.
    char type() const { return mPos < mSize ? static_cast<char>(mData[mPos]) : '\0'; }

    // The text after the type byte, up to CR LF.
    bool line(std::string_view& text);
    // A number after the type byte (a length or an element count).
    bool count(long long& n);
    // A blob string; a null one, or a value of another type (skipped), reads as empty.
    bool blob(std::string_view& text);
    // Steps over one value, aggregates with all their elements.
    bool skip();
    bool skipValues(long long n);

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPos;
};
