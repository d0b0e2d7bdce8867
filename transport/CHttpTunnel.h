#pragma once

#include "core/CRefPtr.h"
#include "transport/CHttpEncoder.h"
#include "transport/CHttpRequestReader.h"
#include "transport/IFraming.h"

// A client that tunnels through HTTP: it uploads its packets as text in POST requests
// (CHttpRequestReader) and receives the same frames a native client gets, as the chunks of one
// HTTP reply that stays open as long as the connection (CHttpEncoder). A request that is not a
// POST, or whose Content-Length body is no packet, is rejected; malformed line ends, chunk coding
// or packet text throw like a broken frame.
// Owned by its connection; network thread only.
class CHttpTunnel final : public IFraming
{
public:
    // The reply can be written from the first packet on.
    explicit CHttpTunnel(CReceiveArea& area) : mReader(area), mEncoder(new CHttpEncoder) {}

    tStep next(std::uint8_t*& data, std::size_t& size) override;
    std::string rejectionLine(const std::string& typeName, const std::string& peer) const override;
    // The frame's chunk, with the reply's header in front of the first: a chunk that went out in
    // part would break the reply for every later frame, so it is handed over as one piece.
    const std::uint8_t* wrap(const std::uint8_t* frame, std::size_t length, std::size_t& wireLength) override;

private:
    CHttpRequestReader mReader;
    CRefPtr<CHttpEncoder> mEncoder;
    CHttpRequestReader::tStep mRejection = CHttpRequestReader::tStep::NeedMore;
};
