/*
 * Tests CHttpDecoder. The decoder first accepts or rejects a POST header with parseHeader, then
 * takes the body in one of two forms. A Content-Length body of the form "_=text" goes to
 * parseBody. A chunked body goes to decodeChunked, which queues each value closed by an ampersand
 * for popPacket. acceptedPost gives a decoder already past its header, popAll empties the queue,
 * and decodeInPieces replays a body piece by piece, offering again the bytes each call left
 * unused.
 */
#include "transport/CHttpDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Views the string's bytes without copying, so the pointer is only good while the string lives
// unchanged; every caller passes it straight into one call.
const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::string textOf(const CByteVector& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// A decoder whose header was accepted.
CRefPtr<CHttpDecoder> acceptedPost(const std::string& headers = "")
{
    CRefPtr<CHttpDecoder> decoder(new CHttpDecoder);
    // Extra headers go between Host and the blank line: with "Content-Length: 0\r\n" the text ends
    // "Host: x\r\nContent-Length: 0\r\n\r\n".
    const std::string header = "POST /zandrel HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
    decoder->parseHeader(bytesOf(header), header.size());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value; a failed header still returns the decoder.
    EXPECT_EQ(decoder->getState(), CHttpDecoder::HeaderAccepted);
    return decoder;
}

std::vector<std::string> popAll(CHttpDecoder& decoder)
{
    std::vector<std::string> values;
    // popPacket returns a null pointer once the queue is empty, so the vector keeps the order in
    // which values were completed.
    for (CRefPtr<CRefCountedByteVector> v = decoder.popPacket(); !v.isNull(); v = decoder.popPacket())
        values.push_back(textOf(*v));
    return values;
}

struct Chunked
{
    std::vector<std::string> values;
    std::size_t used = 0;  // of the whole input, over every call
    // Set by decodeChunked when the last chunk is seen; decodeInPieces stops offering bytes after
    // that.
    bool finished = false;
};

// Offers the body in pieces of `piece` bytes, each time with what the last call left unused,
// as the transport does.
Chunked decodeInPieces(const std::string& body, std::size_t piece)
{
    CRefPtr<CHttpDecoder> decoder = acceptedPost();
    Chunked result;
    std::string offered;
    for (std::size_t at = 0; at < body.size() && !result.finished; at += piece)
    {
        offered += body.substr(at, piece);
        std::size_t used = 0;
        decoder->decodeChunked(bytesOf(offered), offered.size(), used, result.finished);
        // Bytes the decoder did not take stay at the front and are offered again with the next
        // piece: if it takes 2 of 3 offered bytes, the next call sees 1 + piece bytes.
        offered.erase(0, used);
        result.used += used;
        for (std::string& v : popAll(*decoder))
            result.values.push_back(std::move(v));
    }
    return result;
}

TEST(HttpDecoder, AcceptsOnlyPostHeaders)
{
    // Only the exact upper-case method POST followed by a target and version passes; a lower-case
    // method, a bare "POST", a 300-byte header name and an empty header all end in Rejected.
    const std::vector<std::pair<std::string, CHttpDecoder::tState>> cases = {
        {"POST / HTTP/1.1\r\n\r\n", CHttpDecoder::HeaderAccepted},
        {"POST /any/uri?x=1 HTTP/1.0\r\nX-Anything: at all\r\n\r\n", CHttpDecoder::HeaderAccepted},
        {"GET / HTTP/1.1\r\n\r\n", CHttpDecoder::Rejected},
        {"post / HTTP/1.1\r\n\r\n", CHttpDecoder::Rejected},
        {"POST\r\n\r\n", CHttpDecoder::Rejected},
        {"POST / HTTP/1.1\r\n" + std::string(300, 'n') + ": overlong name\r\n\r\n", CHttpDecoder::Rejected},
        {"\r\n\r\n", CHttpDecoder::Rejected},
    };
    for (const auto& c : cases)
    {
        CHttpDecoder decoder;
        decoder.parseHeader(bytesOf(c.first), c.first.size());
        EXPECT_EQ(decoder.getState(), c.second) << c.first;
        EXPECT_EQ(decoder.isRejected(), c.second == CHttpDecoder::Rejected);
    }
}

TEST(HttpDecoder, ContentLengthChoosesTheBodyForm)
{
    EXPECT_FALSE(acceptedPost()->hasContentLength());
    // A negative length counts as no Content-Length rather than an error, while text that is not
    // all digits or overflows throws when the length is asked for, not while the header is parsed.
    EXPECT_FALSE(acceptedPost("Content-Length: -4\r\n")->hasContentLength());
    EXPECT_TRUE(acceptedPost("Content-Length: 0\r\n")->hasContentLength());
    EXPECT_EQ(acceptedPost("Content-Length: 17\r\n")->getContentLength(), 17u);
    EXPECT_EQ(acceptedPost("Content-Length: 123456789012\r\n")->getContentLength(), 123456789012u);
    EXPECT_THROW(acceptedPost()->getContentLength(), CHttpError);
    for (const char* bad : {"12a", "ten", "99999999999999999999999"})
        EXPECT_THROW(acceptedPost(std::string("Content-Length: ") + bad + "\r\n")->hasContentLength(), CHttpError) << bad;
}

TEST(HttpDecoder, AContentLengthBodyIsUnderscoreEqualsAndText)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"_=X1", true}, {"_=0", true}, {"", false}, {"_", false}, {"_=", false}, {"a=X1", false}, {"=_X1", false},
    };
    for (const auto& c : cases)
    {
        CRefPtr<CHttpDecoder> decoder = acceptedPost();
        decoder->parseBody(bytesOf(c.first), c.first.size());
        EXPECT_EQ(decoder->getState(), c.second ? CHttpDecoder::BodyAccepted : CHttpDecoder::Rejected) << c.first;
        if (c.second)
            EXPECT_EQ(textOf(decoder->getBody()), c.first.substr(2));
        else
            EXPECT_THROW(decoder->getBody(), CHttpError);
    }
}

TEST(HttpDecoder, OperationsOutOfTheirStateThrow)
{
    CHttpDecoder fresh;
    std::size_t used = 0;
    bool finished = false;
    EXPECT_THROW(fresh.parseBody(bytesOf("_=a1"), 4), CHttpError);
    EXPECT_THROW(fresh.decodeChunked(bytesOf("0\r\n\r\n"), 5, used, finished), CHttpError);
    CRefPtr<CHttpDecoder> decoder = acceptedPost();
    // A second header on an accepted decoder throws; only reset brings it back to AwaitingHeader.
    EXPECT_THROW(decoder->parseHeader(bytesOf("POST / HTTP/1.1\r\n\r\n"), 19), CHttpError);
    decoder->reset();
    EXPECT_EQ(decoder->getState(), CHttpDecoder::AwaitingHeader);
}

TEST(HttpDecoder, ChunkedBodiesGiveTheSameValuesHoweverTheyAreSplit)
{
    // Names are ignored; values and names run across chunk borders; sizes in either case.
    const std::string body = "5\r\na=X1&\r\n"
                             "3\r\nbb=\r\n"
                             "1a\r\nGi1x0&name=_1&ignored=ab2*\r\n"
                             "1\r\n&\r\n"
                             "0\r\n\r\n";
    // The size 1a is hex for the 26 bytes of its line; "X1" ends at the first ampersand, the name
    // "bb=" runs from one chunk into the next, and "ab2*" is closed by the ampersand in the
    // one-byte chunk.
    const std::vector<std::string> expected = {"X1", "Gi1x0", "_1", "ab2*"};
    // Every piece size from one byte to the whole body, so with one-byte pieces each border falls
    // inside size lines, CRLFs, names and values.
    for (std::size_t piece = 1; piece <= body.size(); ++piece)
    {
        const Chunked got = decodeInPieces(body + "POST", piece);
        EXPECT_EQ(got.values, expected) << "pieces of " << piece;
        EXPECT_TRUE(got.finished) << piece;
        EXPECT_EQ(got.used, body.size()) << piece;  // the next request's bytes stay
    }
}

TEST(HttpDecoder, AValueWithoutItsAmpersandIsDroppedAtTheEnd)
{
    // The four-byte chunk holds "a=X1" with no ampersand, so the body ends while the value is
    // still open and nothing is produced.
    const Chunked got = decodeInPieces("4\r\na=X1\r\n0\r\n\r\n", 64);
    EXPECT_TRUE(got.finished);
    EXPECT_TRUE(got.values.empty());
}

TEST(HttpDecoder, MalformedChunkCodingThrows)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"chunk extension", "1A;x=y\r\n"},
        {"space behind the size", "5 \r\na=X1&\r\n0\r\n\r\n"},
        {"sign", "+5\r\na=X1&\r\n0\r\n\r\n"},
        {"bare LF after the size", "5\na=X1&\r\n0\r\n\r\n"},
        {"data longer than the size", "3\r\na=X1&\r\n0\r\n\r\n"},
        {"trailer header", "5\r\na=X1&\r\n0\r\nX-Trailer: 1\r\n\r\n"},
        {"size beyond 32 bits", "100000000\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(decodeInPieces(c.second, c.second.size()), CHttpError) << c.first;
    // A size that fits 32 bits only with its leading zeros is fine.
    EXPECT_NO_THROW(decodeInPieces("0000000FFFFFFFF\r\n", 64));
}

TEST(HttpDecoder, AValueThatNeverEndsIsBounded)
{
    CRefPtr<CHttpDecoder> decoder = acceptedPost();
    const std::string head = "a=" + std::string(CHttpDecoder::kMaxValueLength, 'x');
    // Chunk size FFFFFFFF keeps every following byte inside one chunk, so only the value bound can
    // stop them; the value has exactly kMaxValueLength bytes after "a=".
    const std::string chunk = "FFFFFFFF\r\n" + head;
    std::size_t used = 0;
    bool finished = false;
    decoder->decodeChunked(bytesOf(chunk), chunk.size(), used, finished);  // just at the bound
    EXPECT_EQ(used, chunk.size());
    EXPECT_THROW(decoder->decodeChunked(bytesOf("x"), 1, used, finished), CHttpError);

    // Names, which are dropped, may be as long as they like.
    CRefPtr<CHttpDecoder> names = acceptedPost();
    const std::string name = "FFFFFFFF\r\n" + std::string(CHttpDecoder::kMaxValueLength + 100, 'n');
    EXPECT_NO_THROW(names->decodeChunked(bytesOf(name), name.size(), used, finished));
}

TEST(HttpDecoder, ResetForgetsTheUnfinishedRequest)
{
    CRefPtr<CHttpDecoder> decoder = acceptedPost();
    // Chunk size 10 is 16 bytes, so "a=X1&" completes a value and "Gi" is still open when reset is
    // called.
    const std::string part = "10\r\na=X1&b=Gi";
    std::size_t used = 0;
    bool finished = false;
    decoder->decodeChunked(bytesOf(part), part.size(), used, finished);
    decoder->reset();
    // reset drops the completed value as well as the open one.
    EXPECT_TRUE(decoder->popPacket().isNull());
    const std::string header = "POST / HTTP/1.1\r\n\r\n";
    decoder->parseHeader(bytesOf(header), header.size());
    EXPECT_FALSE(decoder->hasContentLength());
    const std::string body = "3\r\nc=_\r\n2\r\n1&\r\n0\r\n\r\n";
    decoder->decodeChunked(bytesOf(body), body.size(), used, finished);
    EXPECT_TRUE(finished);
    // The new value "_1" is joined across two chunks, and nothing of the earlier open "Gi" is put
    // in front of it.
    EXPECT_EQ(popAll(*decoder), std::vector<std::string>{"_1"});
}
}  // namespace
