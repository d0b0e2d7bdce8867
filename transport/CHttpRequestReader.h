#pragma once

#include "core/CRefPtr.h"
#include "transport/CByteVector.h"
#include "transport/CHttpDecoder.h"
#include "transport/CReceiveArea.h"

#include <cstddef>
#include <cstdint>

// The receive side of one HTTP tunnel connection: cuts the bytes of the connection's receive
// area into POST requests, has the decoder check each and take out its uploaded packets, and
// decodes every packet's text. Several requests may follow each other in one read, and any of
// them may be split across reads at any byte.
//
// A header ends at the first empty line; every line end in it must be CR LF. A header, or a
// Content-Length body, must fit the receive area whole; a chunked body leaves the area as it is
// decoded, so only an unfinished size line or chunk end stays there.
//
// The receive area belongs to the connection, the reader to its HTTP tunnel (CHttpTunnel); the
// area must outlive the reader. Network thread only.
class CHttpRequestReader
{
public:
    enum class tStep
    {
        Packet,          // a packet is ready (see next)
        NeedMore,        // every complete request is handled; the rest waits for more bytes
        HeaderRejected,  // not a POST, or a header the HTTP parser refuses (see rejectedHeader)
        BodyRejected,    // a Content-Length body without "_=" and a packet text
    };

    explicit CHttpRequestReader(CReceiveArea& area);
    CHttpRequestReader(const CHttpRequestReader&) = delete;
    CHttpRequestReader& operator=(const CHttpRequestReader&) = delete;

    // Goes on through the pending bytes. On Packet, data and size give the next uploaded packet,
    // valid and writable until the next call. On NeedMore the unhandled bytes have moved to the
    // start of the area. After a rejection the connection is expected to end.
    // Throws CHttpError for a malformed header line end or chunk coding and a Content-Length
    // that is not a number, and CText64Error for a packet text that cannot be decoded; the
    // bytes involved count as consumed.
    tStep next(std::uint8_t*& data, std::size_t& size);

    // After a rejection: the rejected request's header bytes as far as they are still in the
    // area (none once a Content-Length body waited for a later read).
    const std::uint8_t* rejectedHeader() const { return mArea.data() + mRequestStart; }
    std::size_t rejectedHeaderLength() const { return mHeaderEnd - mRequestStart; }

private:
    // Scans for the end of the current request's header, resuming where the last read stopped;
    // returns true and sets mHeaderEnd when it is complete.
    bool scanHttpHeader();
    // One step of a request whose header was accepted. Returns true with the step for next() to
    // return (Packet, NeedMore or BodyRejected); false when a chunked body has ended, so that the
    // next request's header is scanned at once.
    bool consumeHttpBody(std::uint8_t*& data, std::size_t& size, tStep& step);
    // Keeps the unhandled bytes from `from` on, at the start of the area.
    void keepFrom(std::size_t from);
    // The next request begins at `at`.
    void startRequest(std::size_t at);

    CReceiveArea& mArea;
    CRefPtr<CHttpDecoder> mDecoder;
    std::size_t mRequestStart = 0;  // first byte of the current request in the area
    std::size_t mScan = 0;          // next byte for the header scanner
    int mScanState = 0;             // the line-end automaton, resumable across reads
    std::size_t mHeaderEnd = 0;     // one past the header's empty line, once it is complete
    bool mBodyDone = false;         // the Content-Length packet was handed out: next request
    std::size_t mBodyEnd = 0;       // ... which begins here
    bool mChunkedTaken = false;     // this read's chunked bytes are decoded; hand out the values
    bool mChunkedFinished = false;  // ... and the chunked body has ended
    CRefPtr<CRefCountedByteVector> mPacket;  // the chunked value handed out last
};
