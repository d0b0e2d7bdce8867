#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The HTTP tunnel as a client sees it, written apart from the server's own code:
// - a packet is uploaded as text: every 3 bytes b0 b1 b2 (value b0 + 256 b1 + 65536 b2) as four
//   symbols of "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*", low six bits
//   first; 1 or 2 bytes left over as their value's symbols without trailing "_" (at least one);
//   then the digit '0', '1' or '2' for the bytes left over;
// - in a POST with Content-Length, the body is "_=" and the text of one packet; in a chunked
//   POST, the de-chunked body is name=text& items, one packet each;
// - the server answers with one chunked 200 reply that lasts as long as the connection, each
//   chunk one or more native frames as CTestFraming reads them.
// Stateless; any thread.
class CTestHttp
{
public:
    using Bytes = std::vector<std::uint8_t>;

    static std::string text64(const Bytes& bytes);

    // A POST whose Content-Length body carries one packet.
    static Bytes postRequest(const Bytes& packet);
    // A chunked POST with one "p=text&" item per packet, each item in a chunk of its own, then the
    // last chunk.
    static Bytes chunkedRequest(const std::vector<Bytes>& packets);
    // One chunk of a chunked body: the size in hexadecimal, CR LF, the data, CR LF.
    static Bytes chunk(const std::string& data);
    static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
};

// Reads the server's reply on one HTTP tunnel connection: the status line and header once, then
// the chunks, whose data it hands on. Throws std::runtime_error for a reply that is not a chunked
// 200 response or breaks the chunk coding. One per connection.
class CTestHttpReply
{
public:
    // Takes received bytes and appends the data of every complete chunk to body.
    void feed(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& body);

    // The status line and header lines with their CR LF and the blank line, once received.
    const std::string& head() const { return mHead; }
    // The size of every chunk received so far, in order.
    const std::vector<std::size_t>& chunkSizes() const { return mChunkSizes; }
    // Whether the last chunk (size 0) has come.
    bool ended() const { return mEnded; }

private:
    std::vector<std::uint8_t> mInput;  // received bytes not yet taken
    std::string mHead;
    bool mHeadDone = false;
    bool mEnded = false;
    std::vector<std::size_t> mChunkSizes;
};
