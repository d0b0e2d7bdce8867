/*
 * Adapts the HTTP request reader and encoder to IFraming. next passes the reader's steps on and
 * records which rejection occurred, so that rejectionLine can word its log line. wrap turns each
 * outgoing frame into the encoder's chunks.
 */
#include "transport/CHttpTunnel.h"

#include "core/CLogger.h"
#include "transport/CTransportLayer.h"

IFraming::tStep CHttpTunnel::next(std::uint8_t*& data, std::size_t& size)
{
    switch (const CHttpRequestReader::tStep step = mReader.next(data, size))
    {
    case CHttpRequestReader::tStep::Packet:
        return tStep::Packet;
    case CHttpRequestReader::tStep::NeedMore:
        return tStep::NeedMore;
    case CHttpRequestReader::tStep::HeaderRejected:
    case CHttpRequestReader::tStep::BodyRejected:
        // Both rejections become one framing step; mRejection keeps which one it was for
        // rejectionLine.
        mRejection = step;
        return tStep::Rejected;
    }
    return tStep::NeedMore;
}

std::string CHttpTunnel::rejectionLine(const std::string& typeName, const std::string& peer) const
{
    // No brackets around the dump in the body's line, unlike the header's.
    const char* format = mRejection == CHttpRequestReader::tStep::HeaderRejected
                             ? "Client has sent unsupported HTTP header or there was an error decoding it. "
                               "Disconnecting.  Connectoin Type<%s>  Client<%s>  Packet<%s>."
                             : "Client has sent unsupported HTTP body or there was an error decoding it. "
                               "Disconnecting.  Connectoin Type<%s>  Client<%s>  Packet%s.";
    // Both lines dump the rejected request's header bytes that are still in the area, also for a
    // body rejection.
    return CLogger::format(format, typeName.c_str(), peer.c_str(),
                           CTransportLayer::dumpBytes(mReader.rejectedHeader(), mReader.rejectedHeaderLength()).c_str());
}

const std::uint8_t* CHttpTunnel::wrap(const std::uint8_t* frame, std::size_t length, std::size_t& wireLength)
{
    // Clearing first makes the returned bytes only this frame's chunks, with the reply head on the
    // first call. They stay valid until the next wrap.
    mEncoder->clearBuffer();
    mEncoder->write(frame, length);
    wireLength = mEncoder->getBufferSize();
    return mEncoder->getBufferData();
}
