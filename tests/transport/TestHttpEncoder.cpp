/*
 * Tests CHttpEncoder, which turns each written frame into chunks of a chunked HTTP reply in its
 * buffer, putting the reply head kHead in front of the first write only. Frames are cut into
 * chunks of at most 4096 bytes, and an empty frame adds no chunk. sent writes one frame, copies
 * the buffer and clears it, so each result holds exactly one write's output.
 */
#include "transport/CHttpEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
const std::string kHead = "HTTP/1.1 200 OK\r\n"
                          "Connection: Keep-Alive\r\n"
                          "Content-Type: application/x-octettstream\r\n"
                          "Transfer-Encoding: chunked\r\n"
                          "\r\n";

// Writes the frame and returns what the buffer then holds, clearing it as the sender does.
std::string sent(CHttpEncoder& encoder, const std::string& frame)
{
    encoder.write(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    const std::string out(reinterpret_cast<const char*>(encoder.getBufferData()), encoder.getBufferSize());
    encoder.clearBuffer();
    return out;
}

TEST(HttpEncoder, TheFirstFrameCarriesTheReplyHeadLaterOnesTheirChunkAlone)
{
    CHttpEncoder encoder;
    const std::string frame("0123456789", 10);
    // The size line is hexadecimal in upper case: 10 bytes give "A".
    EXPECT_EQ(sent(encoder, frame), kHead + "A\r\n" + frame + "\r\n");
    EXPECT_EQ(encoder.getBufferSize(), 0u);
    const std::string withZeros("\x01\x00\x00", 3);
    EXPECT_EQ(sent(encoder, withZeros), "3\r\n" + withZeros + "\r\n");
}

TEST(HttpEncoder, LongFramesAreCutIntoChunksOfAtMost4096Bytes)
{
    const std::string block(4096, 'x');
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {4096, "1000\r\n" + block + "\r\n"},
        {4097, "1000\r\n" + block + "\r\n1\r\nx\r\n"},
        {15363, "1000\r\n" + block + "\r\n1000\r\n" + block + "\r\n1000\r\n" + block + "\r\nC03\r\n"
                    + std::string(3075, 'x') + "\r\n"},
    };
    for (const auto& c : cases)
    {
        CHttpEncoder encoder;
        // A first write takes the reply head, so the second write shows its chunks alone.
        sent(encoder, "h");
        EXPECT_TRUE(sent(encoder, std::string(c.first, 'x')) == c.second) << "a frame of " << c.first << " bytes";
    }
}

TEST(HttpEncoder, AnEmptyFrameWritesNoChunkThatWouldEndTheReply)
{
    CHttpEncoder encoder;
    EXPECT_EQ(sent(encoder, ""), kHead);
    EXPECT_EQ(sent(encoder, ""), "");
}
}  // namespace
