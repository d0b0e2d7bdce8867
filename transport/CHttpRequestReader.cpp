/*
 * Cuts one connection's requests out of the receive area with a loop over the decoder's state. A
 * resumable line-end automaton finds each header, which goes to the decoder whole. The body is
 * then taken in one of two ways: a Content-Length body in one piece, or a chunked body by decoding
 * the bytes present and handing out the queued values, one per call. Offsets into the area count
 * from its start, so keepFrom shifts them whenever handled bytes are consumed.
 */
#include "transport/CHttpRequestReader.h"

#include "transport/Text64.h"

namespace
{
// The header's line-end automaton: state by byte class (CR, LF, other); -1 is a malformed line
// end. 0 in a line, 1 after CR, 2 at a line start, 3 after a line-start CR, 4 the header's end.
constexpr int kScanNext[4][3] = {
    {1, -1, 0},
    {-1, 2, -1},
    {3, -1, 0},
    {-1, 4, -1},
};
constexpr int kHeaderEnd = 4;
}  // namespace

CHttpRequestReader::CHttpRequestReader(CReceiveArea& area) : mArea(area), mDecoder(new CHttpDecoder) {}

CHttpRequestReader::tStep CHttpRequestReader::next(std::uint8_t*& data, std::size_t& size)
{
    for (;;)
    {
        // The reset waits for this call because data still pointed into the decoder's body after
        // the last one.
        if (mBodyDone)
        {
            // The last call handed out a Content-Length request's packet.
            mBodyDone = false;
            mDecoder->reset();
            startRequest(mBodyEnd);
        }
        switch (mDecoder->getState())
        {
        case CHttpDecoder::AwaitingHeader:
            if (!scanHttpHeader())
            {
                // The partial header moves to the area's start, and mScan and mScanState keep the
                // place, so the next read resumes the scan instead of restarting it.
                keepFrom(mRequestStart);
                return tStep::NeedMore;
            }
            mDecoder->parseHeader(mArea.data() + mRequestStart, mHeaderEnd - mRequestStart);
            if (mDecoder->isRejected())
                return tStep::HeaderRejected;
            break;
        case CHttpDecoder::HeaderAccepted:
        {
            tStep step = tStep::NeedMore;
            if (consumeHttpBody(data, size, step))
                return step;
            break;
        }
        default:
            throw CHttpError("HTTP request reader called after a rejection");
        }
    }
}

bool CHttpRequestReader::scanHttpHeader()
{
    const std::uint8_t* bytes = mArea.data();
    for (; mScan < mArea.pending(); ++mScan)
    {
        const std::uint8_t c = bytes[mScan];
        mScanState = kScanNext[mScanState][c == '\r' ? 0 : c == '\n' ? 1 : 2];
        if (mScanState < 0)
            throw CHttpError("HTTP header line not ended by CR LF");
        if (mScanState == kHeaderEnd)
        {
            // mHeaderEnd is one past the blank line's LF, which makes it the first body byte.
            mHeaderEnd = ++mScan;
            return true;
        }
    }
    return false;
}

bool CHttpRequestReader::consumeHttpBody(std::uint8_t*& data, std::size_t& size, tStep& step)
{
    if (mDecoder->hasContentLength())
    {
        const std::uint64_t length = mDecoder->getContentLength();
        // With a Content-Length of 10 and only 6 body bytes present, the header bytes are dropped
        // and mHeaderEnd becomes 0. The body then waits at the area's start.
        if (mArea.pending() - mHeaderEnd < length)
        {
            // The header has been read: from now on the area begins with the body.
            keepFrom(mHeaderEnd);
            step = tStep::NeedMore;
            return true;
        }
        mDecoder->parseBody(mArea.data() + mHeaderEnd, static_cast<std::size_t>(length));
        if (mDecoder->isRejected())
        {
            step = tStep::BodyRejected;
            return true;
        }
        CByteVector& body = mDecoder->getBody();
        decodeText64(body);
        mBodyDone = true;
        // The next request starts right behind the body, but startRequest runs only on the next
        // call.
        mBodyEnd = mHeaderEnd + static_cast<std::size_t>(length);
        data = body.data();
        size = body.size();
        step = tStep::Packet;
        return true;
    }

    if (!mChunkedTaken)
    {
        // Chunked bytes leave the area as they are decoded; only an unfinished size line or
        // chunk end stays.
        std::size_t used = 0;
        bool finished = false;
        mDecoder->decodeChunked(mArea.data() + mHeaderEnd, mArea.pending() - mHeaderEnd, used, finished);
        // Because from is never less than mHeaderEnd, mHeaderEnd becomes 0. The next read's
        // chunked bytes are therefore decoded from the area's start.
        keepFrom(mHeaderEnd + used);
        mChunkedTaken = true;
        mChunkedFinished = finished;
    }
    // mPacket holds the value so that data stays valid until the next call.
    mPacket = mDecoder->popPacket();
    if (!mPacket.isNull())
    {
        decodeText64(*mPacket);
        data = mPacket->data();
        size = mPacket->size();
        step = tStep::Packet;
        return true;
    }
    // The queue is empty, so the next call decodes freshly received bytes again.
    mChunkedTaken = false;
    if (!mChunkedFinished)
    {
        step = tStep::NeedMore;
        return true;
    }
    mChunkedFinished = false;
    mDecoder->reset();
    // Bytes behind the last chunk were left at the area's start. Returning false makes next() scan
    // them as the next header at once.
    startRequest(0);
    return false;
}

void CHttpRequestReader::keepFrom(std::size_t from)
{
    mArea.consume(from);
    // Offsets that lay in the consumed bytes clamp to 0.
    for (std::size_t* offset : {&mRequestStart, &mScan, &mHeaderEnd})
        *offset = *offset > from ? *offset - from : 0;
}

void CHttpRequestReader::startRequest(std::size_t at)
{
    mRequestStart = at;
    mScan = at;
    mScanState = 0;
    mHeaderEnd = 0;
}
