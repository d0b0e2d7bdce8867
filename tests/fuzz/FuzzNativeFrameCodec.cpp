// The zero-run escaping and the frame writer, both ways: content escapes and unescapes to
// itself within the stated bound; any escaped bytes that unescape give content that escapes and
// unescapes back to the same; a frame that the writer builds unescapes and deciphers to the
// packet and its trailer; the shared writer, which enciphers a packet once for many frames,
// builds the same bytes for it, also for a second trailer behind the same packet, whether it is
// handed bare bytes, a packet writer, the writer's own bytes, or writes into room of its own; escaping behind a run of zeros not in memory equals escaping them in place.
//
// Input: two bytes of trailer, then the bytes used as content and as escaped bytes.

#include "core/CPacketWriter.h"
#include "tests/fuzz/FuzzCheck.h"
#include "transport/CNativeFrameCodec.h"
#include "transport/CNativeFrameWriter.h"
#include "transport/CPacketCipher.h"
#include "transport/CSharedFrameWriter.h"

#include <algorithm>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

Bytes escape(const Bytes& content)
{
    Bytes escaped(CNativeFrameCodec::escapedBound(content.size()));
    const std::size_t length = CNativeFrameCodec::escape(content.data(), content.size(), escaped.data());
    FUZZ_CHECK(length >= 2 && length <= escaped.size());
    escaped.resize(length);
    // The frame end closes it, and no earlier pair of zero bytes could be taken for one.
    FUZZ_CHECK(escaped[length - 1] == 0 && escaped[length - 2] == 0);
    for (std::size_t i = 0; i + 2 < length; ++i)
        FUZZ_CHECK(escaped[i] != 0 || escaped[i + 1] != 0);
    return escaped;
}

// The content of escaped bytes given with their frame end, into exactly `capacity` bytes.
Bytes unescape(const Bytes& escaped, std::size_t capacity)
{
    Bytes content(capacity);
    const std::size_t length =
        CNativeFrameCodec::unescape(escaped.data(), escaped.size() - 2, content.data(), content.size());
    FUZZ_CHECK(length <= capacity);
    content.resize(length);
    return content;
}

void checkRoundTrip(const Bytes& content)
{
    const Bytes escaped = escape(content);
    FUZZ_CHECK(unescape(escaped, content.size()) == content);
    if (!content.empty())
    {
        bool refused = false;
        try
        {
            unescape(escaped, content.size() - 1);
        }
        catch (const CBrokenFrame&)
        {
            refused = true;
        }
        FUZZ_CHECK(refused);
    }
}

void checkEscaped(const Bytes& escaped)
{
    Bytes content(CNativeFrameCodec::kMaxContent);
    std::size_t length = 0;
    try
    {
        length = CNativeFrameCodec::unescape(escaped.data(), escaped.size(), content.data(), content.size());
    }
    catch (const CBrokenFrame&)
    {
        return;
    }
    FUZZ_CHECK(length <= content.size());
    content.resize(length);
    checkRoundTrip(content);
}

void checkWriter(const Bytes& packet, std::uint16_t trailer)
{
    static CNativeFrameWriter writer;
    static const CPacketCipher cipher;
    std::size_t frameLength = 0;
    const std::uint8_t* frame = nullptr;
    try
    {
        frame = writer.build(packet.data(), packet.size(), trailer, frameLength);
    }
    catch (const CFrameTooLong&)
    {
        FUZZ_CHECK(packet.size() > CNativeFrameWriter::kMaxPacket);
        return;
    }
    FUZZ_CHECK(packet.size() <= CNativeFrameWriter::kMaxPacket);
    FUZZ_CHECK(frameLength <= CNativeFrameCodec::kMaxFrame);
    Bytes content = unescape(Bytes(frame, frame + frameLength), CNativeFrameCodec::kMaxContent);
    cipher.decrypt(content.data(), content.data(), content.size());
    Bytes expected = packet;
    expected.push_back(static_cast<std::uint8_t>(trailer));
    expected.push_back(static_cast<std::uint8_t>(trailer >> 8));
    FUZZ_CHECK(content == expected);
}

// The shared writer against one plain build per frame, for a packet in a writer: the first
// trailer prepares the packet, the second takes the path that reuses it. The first byte is the
// header (type and bit 7), the rest the body.
void checkSharedWriterByWriter(const Bytes& packet, std::uint16_t trailer)
{
    if (packet.empty())
        return;
    static CNativeFrameWriter plain;
    static CSharedFrameWriter shared;
    CPacketWriter writer(static_cast<tPacketType>(packet[0] & 0x7F), nullptr, (packet[0] & 0x80) != 0);
    writer.writeBytes(packet.data() + 1, static_cast<std::int32_t>(packet.size() - 1));
    FUZZ_CHECK(Bytes(writer.getData(), writer.getData() + writer.getSize()) == packet);
    if (packet.size() > CNativeFrameWriter::kMaxPacket)
    {
        bool refused = false;
        try
        {
            shared.prepare(writer);
        }
        catch (const CFrameTooLong&)
        {
            refused = true;
        }
        FUZZ_CHECK(refused);
        return;
    }
    for (const std::uint16_t t : {trailer, static_cast<std::uint16_t>(trailer ^ 0x5A3C)})
    {
        std::size_t length = 0;
        const std::uint8_t* frame = plain.build(packet.data(), packet.size(), t, length);
        const Bytes expected(frame, frame + length);
        shared.prepare(writer);
        frame = shared.frame(t, length);
        FUZZ_CHECK(Bytes(frame, frame + length) == expected);
        Bytes room(shared.maxFrameLength());
        room.resize(shared.writeFrame(room.data(), t));
        FUZZ_CHECK(room == expected);
    }
}

void checkEscapedAfterZeros(const Bytes& content, std::size_t zeros)
{
    Bytes inPlace(zeros, 0);
    inPlace.insert(inPlace.end(), content.begin(), content.end());
    Bytes out(CNativeFrameCodec::escapedBound(inPlace.size()));
    out.resize(CNativeFrameCodec::escapeAfterZeros(zeros, content.data(), content.size(), out.data()));
    FUZZ_CHECK(out == escape(inPlace));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto trailer = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const Bytes bytes(data + 2, data + size);
    checkRoundTrip(bytes);
    checkEscaped(bytes);
    checkWriter(bytes, trailer);
    checkSharedWriterByWriter(bytes, trailer);
    checkEscapedAfterZeros(bytes, trailer & 0x7F);
    return 0;
}
