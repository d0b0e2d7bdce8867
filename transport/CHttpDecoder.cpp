/*
 * Decodes one HTTP request at a time, and parseHeader accepts only POST. After that, parseBody
 * takes a whole body that starts with "_=", or decodeChunked takes a chunked upload across calls.
 * splitPackets cuts each '&'-ended value out of the decoded name=value bytes into a packet, which
 * popPacket hands out in order. A call in the wrong state throws, and reset waits for a new
 * header.
 */
#include "transport/CHttpDecoder.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace
{
int hexValue(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw CHttpError("chunk size line holds a byte that is no hexadecimal digit");
}

void expectLineEnd(const std::uint8_t* at, const char* what)
{
    if (at[0] != '\r' || at[1] != '\n')
        throw CHttpError(std::string(what) + " not followed by CR LF");
}
}  // namespace

void CHttpDecoder::requireState(tState state, const char* operation) const
{
    if (mState != state)
        throw CHttpError(std::string("HTTP decoder: ") + operation + " in state " + std::to_string(mState));
}

void CHttpDecoder::parseHeader(const std::uint8_t* bytes, std::size_t length)
{
    requireState(AwaitingHeader, "parseHeader");
    try
    {
        std::istringstream stream(std::string(reinterpret_cast<const char*>(bytes), length));
        mRequest.read(stream);
        // Any other method, or a header the parser refuses, leaves the decoder Rejected instead of
        // throwing.
        mState = mRequest.getMethod() == "POST" ? HeaderAccepted : Rejected;
    }
    catch (...)
    {
        mState = Rejected;
    }
}

bool CHttpDecoder::hasContentLength() const
{
    try
    {
        // Poco gives a negative length when the header has none; a length that is not a number
        // throws, and that becomes CHttpError here.
        return mRequest.getContentLength64() >= 0;
    }
    catch (const Poco::Exception&)
    {
        throw CHttpError("Content-Length is not a number");
    }
}

std::uint64_t CHttpDecoder::getContentLength() const
{
    if (!hasContentLength())
        throw CHttpError("the request has no Content-Length");
    return static_cast<std::uint64_t>(mRequest.getContentLength64());
}

void CHttpDecoder::parseBody(const std::uint8_t* bytes, std::size_t length)
{
    requireState(HeaderAccepted, "parseBody");
    mBody.clear();
    // Only a body longer than the "_=" prefix is accepted, and the prefix is dropped: "_=ab" keeps
    // "ab".
    if (length > 2 && bytes[0] == '_' && bytes[1] == '=')
    {
        mBody.append(bytes + 2, bytes + length);
        mState = BodyAccepted;
    }
    else
        mState = Rejected;
}

CByteVector& CHttpDecoder::getBody()
{
    requireState(BodyAccepted, "getBody");
    return mBody;
}

void CHttpDecoder::decodeChunked(const std::uint8_t* bytes, std::size_t length, std::size_t& used, bool& finished)
{
    requireState(HeaderAccepted, "decodeChunked");
    finished = false;
    used = decodeChunks(bytes, length, finished);
    splitPackets();
}

std::size_t CHttpDecoder::decodeChunks(const std::uint8_t* p, std::size_t n, bool& finished)
{
    std::size_t i = 0;
    // mChunkRemaining counts the chunk's unread data plus its closing CR LF, so a value of 2 means
    // only the line end is still owed.
    if (mChunkRemaining != 0)
    {
        // A chunk continues from the previous call.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(mChunkRemaining - 2, n));
        mChunkBytes.append(p, p + take);
        i = take;
        mChunkRemaining -= take;
        if (mChunkRemaining > 2)
            return n;
        // The CR LF is split from its data, so the bytes before it are used and the line end is
        // read on the next call.
        if (n - i < 2)
            return i;
        expectLineEnd(p + i, "chunk data");
        i += 2;
        mChunkRemaining = 0;
        if (mLastChunk)
        {
            finished = true;
            return i;
        }
    }
    for (;;)
    {
        if (i == n)
            return n;
        const std::size_t lineStart = i;
        std::uint64_t size = 0;
        for (; i < n && p[i] != '\r'; ++i)
        {
            size = size * 16 + static_cast<std::uint64_t>(hexValue(p[i]));
            if (size > 0xFFFFFFFFu)
                throw CHttpError("chunk size beyond 32 bits");
        }
        // A size line whose CR is missing, or is the last byte, is not consumed.
        if (i + 1 >= n)
            return lineStart;  // the size line is read again with the bytes that complete it
        if (p[i + 1] != '\n')
            throw CHttpError("chunk size line not ended by CR LF");
        i += 2;
        const std::size_t following = n - i;
        // A chunk of 10 bytes with 4 following takes those 4 and owes 10 - 4 + 2 = 8: six data
        // bytes and the CR LF.
        if (size != 0 && size > following)
        {
            mChunkBytes.append(p + i, p + n);
            mChunkRemaining = size - following + 2;
            mLastChunk = false;
            return n;
        }
        mChunkBytes.append(p + i, p + i + size);
        i += static_cast<std::size_t>(size);
        // The data fits but its CR LF does not, so 2 stay owed; mLastChunk records whether this
        // was the final chunk.
        if (n - i < 2)
        {
            mChunkRemaining = 2;
            mLastChunk = size == 0;
            return i;
        }
        expectLineEnd(p + i, size == 0 ? "last chunk" : "chunk data");
        i += 2;
        if (size == 0)
        {
            finished = true;
            return i;
        }
    }
}

void CHttpDecoder::splitPackets()
{
    const std::uint8_t* b = mChunkBytes.data();
    const std::size_t n = mChunkBytes.size();
    if (mSplitOffset > n)
        throw CHttpError("HTTP decoder: split offset beyond the chunk bytes");
    // The previous call's eraseFront left any unfinished value at the front, and reading resumes
    // at mSplitOffset.
    std::size_t valueStart = 0;  // a value being read begins at the start of the chunk bytes
    for (std::size_t i = mSplitOffset; i < n; ++i)
    {
        if (mSplitPhase == 0)
        {
            if (b[i] == '=')
            {
                mSplitPhase = 1;
                valueStart = i + 1;
            }
        }
        else if (b[i] == '&')
        {
            // For "a=12&b=3" this packet holds "12", while "3" waits for its '&'.
            CRefPtr<CRefCountedByteVector> value(new CRefCountedByteVector(b + valueStart, b + i));
            mPackets.push_back(std::move(value));
            mSplitPhase = 0;
        }
    }
    if (mSplitPhase == 0)
    {
        // Only a name, or nothing, is unfinished: names are ignored.
        mChunkBytes.clear();
        mSplitOffset = 0;
        return;
    }
    // Only the unfinished value is kept, and its length is both where scanning resumes and what
    // kMaxValueLength bounds.
    mChunkBytes.eraseFront(valueStart);
    mSplitOffset = mChunkBytes.size();
    if (mSplitOffset > kMaxValueLength)
        throw CHttpError("chunked upload value longer than " + std::to_string(kMaxValueLength) + " bytes");
}

CRefPtr<CRefCountedByteVector> CHttpDecoder::popPacket()
{
    if (mPackets.empty())
        return nullptr;
    CRefPtr<CRefCountedByteVector> packet = std::move(mPackets.front());
    mPackets.pop_front();
    return packet;
}

void CHttpDecoder::reset()
{
    // Partly read chunks and values are dropped too, so the next request starts from a header.
    mRequest = Poco::Net::HTTPRequest();
    mState = AwaitingHeader;
    mBody.clear();
    mPackets.clear();
    mChunkBytes.clear();
    mSplitOffset = 0;
    mSplitPhase = 0;
    mChunkRemaining = 0;
    mLastChunk = false;
}
