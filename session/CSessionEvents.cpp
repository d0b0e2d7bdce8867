// CSession: field values in packets, events on shared fields, stream-state requests.

#include "session/CSession.h"

#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CToken.h"
#include "state/BitVector.h"
#include "state/CFieldValue.h"
#include "state/CStateVar.h"

#include <limits>

namespace
{
// The count on the wire is 16 bits wide.
constexpr int32_t kMaxPacketCount = std::numeric_limits<uint16_t>::max();

// Reads the count and payload of a value whose (valid) type is already set. Returns false for a
// type without packet form. Throws the integer 0 for a value that runs past the packet's end.
bool readFieldValue(CPacketReader& packet, CFieldValue& value)
{
    const bool multi = value.isMultiValue();
    const int32_t count = multi ? packet.readU16() : 1;
    value.mCount = count;
    const int32_t elementSize = value.fixedElementSize();
    if (elementSize > 0)
    {
        value.mBytes.assign(static_cast<size_t>(count) * static_cast<size_t>(elementSize), 0);
        if (!value.mBytes.empty())
            packet.readBytes(value.mBytes.data(), static_cast<int32_t>(value.mBytes.size()));
        return true;
    }
    switch (value.mType)
    {
    case tDataType::MFBool:
        value.mBytes.assign(BitVector::bytesFor(count), 0);
        if (!value.mBytes.empty())
            packet.readBytes(value.mBytes.data(), static_cast<int32_t>(value.mBytes.size()));
        return true;
    case tDataType::SFString:
        value.mString = packet.readString();
        return true;
    case tDataType::MFString:
        value.mStrings.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            value.mStrings.push_back(packet.readString());
        return true;
    case tDataType::SFBlob:
    {
        const uint32_t length = packet.readVarU32();
        // Checked before allocating: the length is the peer's word, the packet is not.
        if (length > static_cast<uint32_t>(packet.getRemaining()))
            throw 0;
        value.mBytes.assign(length, 0);
        if (length > 0)
            packet.readBytes(value.mBytes.data(), static_cast<int32_t>(length));
        return true;
    }
    default:
        return false;  // images, nodes, MFBlob
    }
}
}  // namespace

bool CSession::hasPacketForm(const CFieldValue& value)
{
    if (!value.isValidType())
        return false;
    const bool multi = value.isMultiValue();
    // A value with more elements than the 16-bit count can say has no faithful packet form: a
    // count that disagrees with the payload would corrupt the receiver's reading of the packet.
    if (multi && (value.mCount < 0 || value.mCount > kMaxPacketCount))
        return false;
    const size_t count = multi ? static_cast<size_t>(value.mCount) : 1;
    const int32_t elementSize = value.fixedElementSize();
    if (elementSize > 0)
        return value.mBytes.size() >= count * static_cast<size_t>(elementSize);
    switch (value.mType)
    {
    case tDataType::MFBool: return value.mBytes.size() >= BitVector::bytesFor(value.mCount);
    case tDataType::MFString: return value.mStrings.size() >= count;
    case tDataType::SFString:
    case tDataType::SFBlob: return true;
    default: return false;
    }
}

bool CSession::writeFieldValue(CPacketWriter& packet, const CFieldValue& value)
{
    // Checked before the first byte, so that a refused value leaves nothing behind.
    if (!hasPacketForm(value))
        return false;
    packet.writeU8(static_cast<uint8_t>(value.mType));
    const bool multi = value.isMultiValue();
    if (multi)
        packet.writeU16(static_cast<uint16_t>(value.mCount));
    // A single value travels as its one element, also while it was never given a value.
    const size_t count = multi ? static_cast<size_t>(value.mCount) : 1;
    const int32_t elementSize = value.fixedElementSize();
    if (elementSize > 0)
    {
        const size_t length = count * static_cast<size_t>(elementSize);
        if (length > 0)
            packet.writeBytes(value.mBytes.data(), static_cast<int32_t>(length));
        return true;
    }
    switch (value.mType)
    {
    case tDataType::MFBool:
        if (count > 0)
            packet.writeBytes(value.mBytes.data(), static_cast<int32_t>(BitVector::bytesFor(value.mCount)));
        break;
    case tDataType::SFString:
        packet.writeString(value.mString);
        break;
    case tDataType::MFString:
        for (size_t i = 0; i < count; ++i)
            packet.writeString(value.mStrings[i]);
        break;
    case tDataType::SFBlob:
        packet.writeVarU32(static_cast<uint32_t>(value.mBytes.size()));
        if (!value.mBytes.empty())
            packet.writeBytes(value.mBytes.data(), static_cast<int32_t>(value.mBytes.size()));
        break;
    default:
        break;  // excluded by hasPacketForm
    }
    return true;
}

bool CSession::onEvent(CClientInfo& client, CPacketReader& packet)
{
    if (disconnectUnlessLoggedIn(client, "Received Event packet from not logged-in client"))
        return true;
    CToken* node = packet.readToken();
    CToken* field = packet.readToken();

    // Another client's lock on the node drops the event unread.
    uint32_t owner = 0;
    if (mLockTable.findOwner(node->getName(), owner) && owner != 0 && owner != client.mId)
        return false;

    CFieldValue received(static_cast<tDataType>(packet.readU8()));
    if (!received.isValidType())
    {
        disconnectClient(client, tQuitReason::ProtocolError, tJoinLeaveAction::Disappear,
                         "illegal data type field in Event packet");
        return true;
    }
    if (!readFieldValue(packet, received))
        return false;

    // The field name is the action, exactly one underscore, and the field.
    const std::string& fieldName = field->getName();
    const size_t underscore = fieldName.find('_');
    if (underscore == std::string::npos || underscore != fieldName.rfind('_'))
        return false;
    const std::string action = fieldName.substr(0, underscore);
    const std::string variableName = fieldName.substr(underscore + 1);

    const CFieldValue* relayed = &received;
    std::string outgoingName;
    if (action == "evt")
    {
        // A transient event: relayed as received, leaving no trace in the session.
        outgoingName = variableName + "_evt";
    }
    else
    {
        outgoingName = variableName + "_changed";
        CStateVar* variable = nullptr;
        const CStateVarTable::Iterator found = mStateTable.find(node->getName(), variableName);
        if (found != mStateTable.end())
            variable = found.variable();
        else
            variable = mStateTable.createVariable(action, received.mType, node->getName(), variableName);
        if (!variable || !variable->supportsAction(action))
            return false;
        try
        {
            relayed = variable->applyAction(action, received);
        }
        catch (...)
        {
            // A failing action drops the event; the variable keeps what the action left.
            return false;
        }
    }

    // Checked before the tokens are written: writing them assigns session-wide ids whose
    // definitions must reach every logged-in client, so a packet that is then dropped would
    // leave those ids undefined for them. An oversized value is dropped here.
    if (!relayed || !hasPacketForm(*relayed))
        return false;
    CPacketWriter relay = CPacketWriter::initBroadcastPacket(tPacketType::Event, mBroadcastAssocs.get());
    relay.writeToken(node);
    relay.writeToken(outgoingName);
    writeFieldValue(relay, *relayed);
    broadcast(relay, 0);  // the sender too
    return false;
}

bool CSession::onStreamStateRequest(CClientInfo& client, CPacketReader& packet)
{
    if (disconnectUnlessLoggedIn(client, "Received StreamStateRequest packet from not logged-in client"))
        return true;
    CToken* node = packet.readToken();

    CPacketWriter reply =
        CPacketWriter::initClientPacket(tPacketType::StreamStateReply, client.mOutputAssocs.get());
    reply.writeToken(node);
    uint32_t owner = 0;
    mLockTable.findOwner(node->getName(), owner);
    reply.writeVarU32(owner);
    // Key order puts one node's fields together, in byte order of their names.
    for (CStateVarTable::Iterator it = mStateTable.begin(); it != mStateTable.end(); ++it)
    {
        if (it.nodeName() != node->getName())
            continue;
        const CFieldValue& value = it.variable()->getValue();
        // A value without a faithful packet form (more than 65,535 elements) is left out of the
        // reply rather than sent with a count that disagrees with its payload.
        if (!hasPacketForm(value))
            continue;
        reply.writeToken(it.fieldName() + "_changed");
        writeFieldValue(reply, value);
    }
    reply.writeNullToken();
    sendToClient(client, reply);
    return false;
}
