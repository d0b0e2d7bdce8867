#pragma once

#include "core/CRefCountible.h"
#include "transport/CByteVector.h"

#include <cstddef>
#include <cstdint>

// Formats the one HTTP reply of a tunnel connection into memory: a 200 response with chunked
// transfer coding that begins with the first frame and stays open as long as the connection
// lives. Each written frame becomes one chunk, or several of at most kMaxChunk bytes in order.
//
// The bytes, exactly:
//   in front of the first chunk, once: "HTTP/1.1 200 OK" CR LF, "Connection: Keep-Alive" CR LF,
//   "Content-Type: application/x-octettstream" CR LF, "Transfer-Encoding: chunked" CR LF, CR LF;
//   per chunk: its length in upper-case hexadecimal without leading zeros, CR LF, the bytes,
//   CR LF.
// The last chunk is never written: the reply ends only with the connection.
//
// The caller clears the buffer before each write and hands what the write left in it to the
// connection's output.
// Held by its connection's HTTP tunnel (CHttpTunnel) through CRefPtr; network thread only.
class CHttpEncoder : public CRefCountible
{
public:
    // The most bytes of one chunk.
    static constexpr std::size_t kMaxChunk = 4096;

    // Everything written so far and not yet cleared: the bytes to send.
    class mCHttpBuffer
    {
    public:
        std::size_t write(const std::uint8_t* bytes, std::size_t length);
        const std::uint8_t* data() const { return mBytes.data(); }
        std::size_t size() const { return mBytes.size(); }
        void clear() { mBytes.clear(); }

    private:
        CByteVector mBytes;
    };

    CHttpEncoder() = default;

    // Appends the frame's chunk or chunks to the buffer, behind the status line and header on the
    // first call. A frame of no bytes writes nothing: its chunk would end the reply.
    void write(const std::uint8_t* frame, std::size_t length);

    const std::uint8_t* getBufferData() const { return mBuffer.data(); }
    std::size_t getBufferSize() const { return mBuffer.size(); }
    void clearBuffer() { mBuffer.clear(); }

private:
    mCHttpBuffer mBuffer;
    bool mHeaderWritten = false;
};
