#pragma once

#include "transport/CNativeFrameReader.h"
#include "transport/IFraming.h"

// A native client's framing: received bytes are cut into frames by the frame reader, and every
// built frame goes to the socket as it is. Holds only the reader's scan state (and its cipher);
// the bytes wait in the connection's receive area.
// Owned by its connection; network thread only.
class CNativeFraming final : public IFraming
{
public:
    explicit CNativeFraming(CReceiveArea& area) : mReader(area) {}

    tStep next(std::uint8_t*& data, std::size_t& size) override
    {
        return mReader.nextPacket(data, size) ? tStep::Packet : tStep::NeedMore;
    }
    // Native frames are never rejected: a frame that cannot be a packet throws CBrokenFrame.
    std::string rejectionLine(const std::string&, const std::string&) const override { return std::string(); }
    const std::uint8_t* wrap(const std::uint8_t* frame, std::size_t length, std::size_t& wireLength) override
    {
        wireLength = length;
        return frame;
    }

private:
    CNativeFrameReader mReader;
};
