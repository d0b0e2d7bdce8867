/*
 * Tests CHttpRequestReader, which takes HTTP requests from a CReceiveArea and on each next() call
 * reports a step: a Packet with its data and size, NeedMore, HeaderRejected or BodyRejected. It
 * throws on malformed input. The fixture's feed copies one read into the area, commits it and
 * calls next until the step is not Packet, keeping that step in last. The tests check packet order
 * across requests and read borders, how many bytes stay in the area, and what rejectedHeader
 * shows. They also check that bad framing throws CHttpError while bad value text throws
 * CText64Error.
 */
#include "transport/CHttpRequestReader.h"

#include "tests/client/CTestHttp.h"
#include "transport/Text64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using tStep = CHttpRequestReader::tStep;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Payloads that CTestHttp wraps into requests; the tests only compare them byte for byte with what
// comes out.
const Bytes kHello = {'h', 13, 10, 3, 0, 0, 0, 0, 0};
const Bytes kChat = {'c', 1, 'h', 'i', 0};

class HttpRequestReaderTest : public ::testing::Test
{
protected:
    // Puts the bytes into the receive area as one read and takes every packet that is complete;
    // the step that ended the taking is kept in `last`.
    std::vector<Bytes> feed(const Bytes& in)
    {
        // One read may fill at most the room the area has left.
        EXPECT_LE(in.size(), area.room());
        std::memcpy(area.space(), in.data(), in.size());
        area.commit(in.size());
        std::vector<Bytes> packets;
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        // Each packet is copied before the next call, and the loop stops at the first step that is
        // not Packet; that step is kept in last.
        while ((last = reader.next(data, size)) == tStep::Packet)
            packets.emplace_back(data, data + size);
        return packets;
    }

    std::string rejectedHeader() const
    {
        return std::string(reinterpret_cast<const char*>(reader.rejectedHeader()), reader.rejectedHeaderLength());
    }

    CReceiveArea area;
    // Declared after area, so the area is constructed before the reader that refers to it.
    CHttpRequestReader reader{area};
    tStep last = tStep::NeedMore;
};

TEST_F(HttpRequestReaderTest, TwoRequestsInOneReadGiveTheirPacketsInOrder)
{
    EXPECT_EQ(feed(join({CTestHttp::postRequest(kHello), CTestHttp::postRequest(kChat)})), (std::vector<Bytes>{kHello, kChat}));
    EXPECT_EQ(last, tStep::NeedMore);
    EXPECT_EQ(area.pending(), 0u);
}

TEST_F(HttpRequestReaderTest, AChunkedRequestAndAContentLengthRequestInOneRead)
{
    const Bytes stream = join({CTestHttp::chunkedRequest({kHello, kChat}), CTestHttp::postRequest(kChat)});
    EXPECT_EQ(feed(stream), (std::vector<Bytes>{kHello, kChat, kChat}));
    EXPECT_EQ(area.pending(), 0u);
}

TEST_F(HttpRequestReaderTest, AnySplitOfTheStreamGivesTheSamePackets)
{
    // Headers (also between the CR and LF of the blank line), Content-Length bodies, size lines
    // and chunk ends all straddle the reads.
    const Bytes stream = join({CTestHttp::postRequest(kHello), CTestHttp::chunkedRequest({kChat, kHello}),
                               CTestHttp::postRequest(kChat), CTestHttp::chunkedRequest({kChat})});
    const std::vector<Bytes> expected = {kHello, kChat, kHello, kChat, kChat};
    // Each run uses a fresh area and reader so that nothing carries over from the previous piece
    // size.
    for (std::size_t piece = 1; piece <= 9; ++piece)
    {
        CReceiveArea freshArea;
        CHttpRequestReader fresh(freshArea);
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size(); at += piece)
        {
            const std::size_t n = std::min(piece, stream.size() - at);
            std::memcpy(freshArea.space(), stream.data() + at, n);
            freshArea.commit(n);
            std::uint8_t* data = nullptr;
            std::size_t size = 0;
            while (fresh.next(data, size) == tStep::Packet)
                got.emplace_back(data, data + size);
        }
        EXPECT_EQ(got, expected) << "pieces of " << piece;
        EXPECT_EQ(freshArea.pending(), 0u) << piece;
    }
}

TEST_F(HttpRequestReaderTest, AChunkedValueWithoutItsAmpersandIsDroppedAndTheNextRequestServed)
{
    const Bytes bare = bytes("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\na=X1\r\n0\r\n\r\n");
    EXPECT_TRUE(feed(bare).empty());
    // This request has neither Content-Length nor Transfer-Encoding and is still read as chunked;
    // the test expects the one-byte packet '2' from its value.
    EXPECT_EQ(feed(bytes("POST / HTTP/1.1\r\n\r\n5\r\na=X1&\r\n0\r\n\r\n")), std::vector<Bytes>{{'2'}});
    EXPECT_EQ(feed(CTestHttp::postRequest(kChat)), std::vector<Bytes>{kChat});
}

TEST_F(HttpRequestReaderTest, ChunkedBytesLeaveTheAreaAsTheyAreDecoded)
{
    const std::string value = "a=" + CTestHttp::text64(kChat);
    char size[8];
    // The chunk size is the value plus one byte for the closing ampersand, written in lower-case
    // hex.
    std::snprintf(size, sizeof size, "%zx", value.size() + 1);
    feed(bytes(std::string("POST / HTTP/1.1\r\n\r\n") + size));
    EXPECT_EQ(area.pending(), std::strlen(size));  // only the unfinished size line stays
    feed(bytes("\r\n" + value));
    // Once the value's bytes are decoded they leave the area, although no packet is ready yet.
    EXPECT_EQ(area.pending(), 0u);
    EXPECT_EQ(feed(bytes("&\r\n0\r\n\r")), std::vector<Bytes>{kChat});
    // The packet comes out before the final LF arrives; only the lone CR waits in the area.
    EXPECT_EQ(area.pending(), 1u);
    feed(bytes("\n"));
    EXPECT_EQ(area.pending(), 0u);
}

TEST_F(HttpRequestReaderTest, RejectedHeadersShowTheirBytes)
{
    const std::string get = "GET /zandrel HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(feed(join({CTestHttp::postRequest(kHello), bytes(get + "more")})) == std::vector<Bytes>{kHello});
    EXPECT_EQ(last, tStep::HeaderRejected);
    // The rejected header covers the GET request up to and including its blank line; the "more"
    // behind it is not part of it.
    EXPECT_EQ(rejectedHeader(), get);
}

TEST_F(HttpRequestReaderTest, ContentLengthBodiesThatAreNoPacketAreRejected)
{
    // The bodies CHttpDecoder rejects for not being "_=" followed by text.
    for (const std::string body : {"", "_", "_=", "a=X1"})
    {
        CReceiveArea freshArea;
        CHttpRequestReader fresh(freshArea);
        const std::string header = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        const std::string request = header + body;
        std::memcpy(freshArea.space(), request.data(), request.size());
        freshArea.commit(request.size());
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(fresh.next(data, size), tStep::BodyRejected) << body;
        // The header is still in the area when the body came with it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh.rejectedHeader()), fresh.rejectedHeaderLength()),
                  header);
    }
}

TEST_F(HttpRequestReaderTest, ABodyThatCameLaterShowsNoHeaderWhenRejected)
{
    // Content-Length 4 with only "a=" arrived: the reader waits for the rest.
    feed(bytes("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na="));
    EXPECT_EQ(last, tStep::NeedMore);
    EXPECT_EQ(area.pending(), 2u);  // the header has left the area
    feed(bytes("X1"));
    // "a=X1" completes the body, but its name is not "_", so it is rejected.
    EXPECT_EQ(last, tStep::BodyRejected);
    EXPECT_EQ(reader.rejectedHeaderLength(), 0u);
}

TEST_F(HttpRequestReaderTest, MalformedRequestsThrow)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"bare LF line end", "POST / HTTP/1.1\nContent-Length: 4\r\n\r\n_=X1"},
        {"CR CR", "POST / HTTP/1.1\r\r\n\r\n"},
        {"LF in the blank line", "POST / HTTP/1.1\r\n\n"},
        {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: four\r\n\r\n_=X1"},
        {"chunk size with extension", "POST / HTTP/1.1\r\n\r\n1A;x=y\r\n"},
        {"trailer behind the last chunk", "POST / HTTP/1.1\r\n\r\n0\r\nX-T: 1\r\n\r\n"},
    };
    for (const auto& c : cases)
    {
        CReceiveArea freshArea;
        CHttpRequestReader fresh(freshArea);
        std::memcpy(freshArea.space(), c.second.data(), c.second.size());
        freshArea.commit(c.second.size());
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        EXPECT_THROW(fresh.next(data, size), CHttpError) << c.first;
    }
    // This request passes every HTTP check; the throw comes from turning its text into bytes.
    EXPECT_THROW(feed(bytes("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n_=Gi1x")), CText64Error);
}

TEST_F(HttpRequestReaderTest, AContentLengthBodyLargerThanTheAreaNeverCompletes)
{
    const std::string header = "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n_=";
    feed(bytes(header));
    // Filling all remaining room still leaves the 20000-byte body unfinished.
    feed(Bytes(area.room(), 'a'));
    EXPECT_EQ(last, tStep::NeedMore);
    EXPECT_EQ(area.room(), 0u);  // the connection ends on its next read
}
}  // namespace
