#pragma once

#include "transport/CNativeFrameWriter.h"
#include "transport/CPacketCipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The client's side of the native frames, made of the server's own framing code: packets go out
// through the frame writer (a client's first frame keeps the "h" CR LF preamble in plaintext),
// and the frames the server sends are unescaped and deciphered into a content area.
//
// Its buffers and key schedule are large next to a connection's own state, so there is one per
// thread (local()), shared by every client that thread drives. Throws CFrameTooLong for a packet
// that fits no frame and CBrokenFrame for a frame that cannot be a packet.
class CClientFrameCodec
{
public:
    CClientFrameCodec();
    CClientFrameCodec(const CClientFrameCodec&) = delete;
    CClientFrameCodec& operator=(const CClientFrameCodec&) = delete;

    // The calling thread's codec.
    static CClientFrameCodec& local();

    // Appends the frame of one packet, with the given trailer, to out. firstFrame: the
    // connection's first frame, whose packet begins with the preamble, which stays plaintext.
    void append(std::vector<std::uint8_t>& out, const std::uint8_t* packet, std::size_t size, std::uint16_t trailer,
                bool firstFrame);
    // The packet of a frame from the server (its escaped bytes without the frame end): sets
    // length and returns the packet, which stays valid until the next call on this thread.
    const std::uint8_t* packetOf(const std::uint8_t* escaped, std::size_t size, std::size_t& length);

private:
    CNativeFrameWriter mWriter;
    CPacketCipher mCipher;
    std::unique_ptr<std::uint8_t[]> mContent;
    std::unique_ptr<std::uint8_t[]> mFrame;
};
