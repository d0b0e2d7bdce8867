#pragma once

#include "core/CRefCountible.h"
#include "core/CRefPtr.h"
#include "transport/CByteVector.h"
#include "transport/CReceiveArea.h"

#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>

// A request that breaks the HTTP tunnel's coding: malformed chunk coding, a Content-Length that
// is not a number, a value that grows past kMaxValueLength, an operation called in the wrong
// state. The connection that received it ends.
class CHttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Checks the requests of one HTTP tunnel connection and takes the uploaded packets' texts out of
// their bodies. The transport cuts the header out of the received bytes and hands it over whole;
// bodies come either whole (Content-Length) or piecewise (chunked).
//
// Upload forms:
// - Content-Length of 0 or more: the body is "_=" and one packet's text.
// - Otherwise a chunked body whose de-chunked bytes are name=value& items, one packet's text per
//   value; names are ignored, and a value without its "&" when the body ends is dropped. Chunks
//   are hexadecimal size lines without sign, spaces or extensions, ended by CR LF; the size-0
//   chunk must be followed by CR LF directly (no trailer headers).
//
// States per request: AwaitingHeader -> (parseHeader) HeaderAccepted or Rejected;
// HeaderAccepted -> (parseBody) BodyAccepted or Rejected, or (decodeChunked) back to
// AwaitingHeader through reset() once the chunked body has ended and its values are taken.
//
// Held through CRefPtr by its connection's request reader; network thread only. Every operation
// that is called in a state it does not belong to throws CHttpError.
class CHttpDecoder : public CRefCountible
{
public:
    enum tState : std::int32_t
    {
        AwaitingHeader = 0,
        HeaderAccepted = 1,
        BodyAccepted = 2,
        Rejected = 3,
    };

    // The longest value text a chunked body may hold: no longer than a Content-Length upload can
    // be in the receive area. Without a bound, a value that never ends would grow without limit.
    static constexpr std::size_t kMaxValueLength = CReceiveArea::kCapacity;

    CHttpDecoder() = default;

    // The complete header block (request line, header lines, blank line). A header that the
    // framework's HTTP parser refuses, or a method other than "POST" (case-sensitive), is
    // rejected; URI, version and the other headers are not looked at.
    void parseHeader(const std::uint8_t* bytes, std::size_t length);

    // Whether the request gives a Content-Length of 0 or more. Throws CHttpError when its value
    // is not a number.
    bool hasContentLength() const;
    // The Content-Length; throws CHttpError when there is none (or it is negative).
    std::uint64_t getContentLength() const;

    // The whole Content-Length body: accepted when it is longer than 2 bytes and begins with
    // "_=", which are not kept.
    void parseBody(const std::uint8_t* bytes, std::size_t length);
    // The accepted body's packet text, for decoding in place.
    CByteVector& getBody();

    tState getState() const { return mState; }
    bool isRejected() const { return mState == Rejected; }

    // Decodes as much chunk coding as the bytes hold and queues every value whose "&" has come.
    // used: how many of the bytes were taken; the rest (an unfinished size line or chunk end)
    // must be offered again with the bytes that follow it. finished: the body's last chunk is
    // complete; bytes behind it belong to the next request. Throws CHttpError for malformed chunk
    // coding, a chunk size beyond 32 bits, and a value longer than kMaxValueLength.
    void decodeChunked(const std::uint8_t* bytes, std::size_t length, std::size_t& used, bool& finished);

    // The oldest queued value (its text), or null when none is queued.
    CRefPtr<CRefCountedByteVector> popPacket();

    // Ready for the next request on the connection.
    void reset();

private:
    void requireState(tState state, const char* operation) const;
    // The chunk-coding steps of decodeChunked; returns the bytes used.
    std::size_t decodeChunks(const std::uint8_t* bytes, std::size_t length, bool& finished);
    // Moves every complete value of the de-chunked bytes to the queue.
    void splitPackets();

    Poco::Net::HTTPRequest mRequest;
    tState mState = AwaitingHeader;
    CByteVector mBody;
    std::deque<CRefPtr<CRefCountedByteVector>> mPackets;
    CByteVector mChunkBytes;        // de-chunked bytes not yet split into values
    std::size_t mSplitOffset = 0;   // how far the splitter has read mChunkBytes
    int mSplitPhase = 0;            // 0 reading a name (up to "="), 1 a value (up to "&")
    std::uint64_t mChunkRemaining = 0;  // of the current chunk, its closing CR LF included
    bool mLastChunk = false;        // the size-0 line was read; only its CR LF is missing
};
