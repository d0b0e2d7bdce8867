// CSession: field values in packets, events on shared fields, stream-state requests.

#include "session/CSession.h"

#include "core/CLogger.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CToken.h"
#include "session/INetworkConnection.h"
#include "state/BitVector.h"
#include "state/CFieldValue.h"
#include "state/CStateVar.h"

#include <algorithm>
#include <limits>

namespace
{
// The count on the wire is 16 bits wide.
constexpr int32_t kMaxPacketCount = std::numeric_limits<uint16_t>::max();

constexpr uint64_t kMaxPacket = INetworkConnection::kMaxPacket;
constexpr uint64_t kLongestVarU32 = CPacketWriter::kLongestVarU32;

// The longest token reference to a name: a 0 byte, the id in its widest form, the name, a NUL.
uint64_t longestReferenceTo(const std::string& name)
{
    return 1 + kLongestVarU32 + name.size() + 1;
}

// What a state variable's field is called in relays and state replies, behind its name.
constexpr char kChangedSuffix[] = "_changed";

// A stream-state reply with one variable, all but the value: header, node, lock owner, the
// variable's name with its suffix, and the null reference that ends the list.
uint64_t stateReplyFrame(const std::string& node, const std::string& field)
{
    return 1 + longestReferenceTo(node) + kLongestVarU32 + longestReferenceTo(field) + (sizeof kChangedSuffix - 1) + 2;
}

// At least the packet form of a value that has one, counted from what the value holds rather
// than from its count: type byte, count, blob length and every byte, string and NUL.
uint64_t contentBound(const CFieldValue& value)
{
    uint64_t size = 1 + 2 + kLongestVarU32 + value.mBytes.size() + value.mString.size() + 1;
    for (const std::string& entry : value.mStrings)
        size += entry.size() + 1;
    return size;
}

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

uint64_t CSession::longestReference(const std::string& name)
{
    return longestReferenceTo(name);
}

uint64_t CSession::fieldValueSize(const CFieldValue& value)
{
    // Follows writeFieldValue step by step.
    const bool multi = value.isMultiValue();
    const uint64_t head = multi ? 3 : 1;
    const size_t count = multi ? static_cast<size_t>(value.mCount) : 1;
    const int32_t elementSize = value.fixedElementSize();
    if (elementSize > 0)
        return head + count * static_cast<uint64_t>(elementSize);
    switch (value.mType)
    {
    case tDataType::MFBool: return head + (count > 0 ? BitVector::bytesFor(value.mCount) : 0);
    case tDataType::SFString: return head + value.mString.size() + 1;
    case tDataType::MFString:
    {
        uint64_t size = head;
        for (size_t i = 0; i < count; ++i)
            size += value.mStrings[i].size() + 1;
        return size;
    }
    case tDataType::SFBlob:
        return head + static_cast<uint64_t>(CPacketWriter::varU32Size(static_cast<uint32_t>(value.mBytes.size()))) +
               value.mBytes.size();
    default: return head;
    }
}

uint64_t CSession::referenceSize(const COutputAssocs& table, const std::string& name, uint32_t newId) const
{
    const CToken* token = mTokenList->findByName(name);
    const uint32_t id = token ? table.getId(token) : 0;
    if (id != 0)
        return static_cast<uint64_t>(CPacketWriter::varU32Size(id));
    return 1 + static_cast<uint64_t>(CPacketWriter::varU32Size(newId)) + name.size() + 1;
}

uint64_t CSession::eventRelaySize(const std::string& node, const std::string& field, const CFieldValue& value) const
{
    // As relayEvent writes it: the node first, so a new node takes the next session-wide id and a
    // new field the one after (session-wide ids follow each other, never reused).
    const COutputAssocs& ids = *mBroadcastAssocs;
    const uint32_t next = ids.nextId();
    const CToken* nodeToken = mTokenList->findByName(node);
    const bool nodeIsNew = !nodeToken || ids.getId(nodeToken) == 0;
    uint64_t size = 1 + referenceSize(ids, node, next);
    if (field == node)
        size += static_cast<uint64_t>(CPacketWriter::varU32Size(nodeIsNew ? next : ids.getId(nodeToken)));
    else
        size += referenceSize(ids, field, nodeIsNew ? next + 1 : next);
    return size + fieldValueSize(value);
}

uint64_t CSession::longestStateReply(const std::string& node, const std::string& field, const CFieldValue& value)
{
    return stateReplyFrame(node, field) + fieldValueSize(value);
}

bool CSession::refuseEvent(const CClientInfo& client, const std::string& node, const std::string& field,
                           const CFieldValue& value, uint64_t size) const
{
    if (!hasPacketForm(value))
    {
        logWarning(CLogger::format(
            "Zandrel Server: Client [%s], event on node \"%s\" field \"%s\" refused: a value of %d elements does "
            "not fit a packet (at most %d).",
            formatPronounceable(client.mId).c_str(), node.c_str(), field.c_str(), static_cast<int>(value.mCount), kMaxPacketCount));
        return true;
    }
    if (size <= kMaxPacket)
        return false;
    logWarning(CLogger::format(
        "Zandrel Server: Client [%s], event on node \"%s\" field \"%s\" refused: a packet of %llu bytes does not "
        "fit a frame (at most %d).",
        formatPronounceable(client.mId).c_str(), node.c_str(), field.c_str(), static_cast<unsigned long long>(size),
        static_cast<int>(kMaxPacket)));
    return true;
}

bool CSession::refuseChange(const CClientInfo& client, const std::string& node, const std::string& field,
                            const std::string& variableName, const CStateVar& variable, const std::string& action,
                            const CFieldValue& operand) const
{
    // Fast path, safe without applying anything: no action makes a value grow by more than its
    // operand and one element (a count, an appended single value), except "cat" of one string onto every entry of a string list,
    // which grows it by the operand per entry. A value whose bound fits needs no trial.
    const CFieldValue& current = variable.getValue();
    const uint64_t sizeBound = contentBound(current) + contentBound(operand) +
                               current.mStrings.size() * static_cast<uint64_t>(operand.mString.size());
    const int64_t countBound = static_cast<int64_t>(std::max(current.mCount, 0)) + std::max(operand.mCount, 1) + 1;
    if (stateReplyFrame(node, variableName) + sizeBound <= kMaxPacket && countBound <= kMaxPacketCount)
        return false;

    // Near a limit: the action is applied to a copy, which tells the storage nothing, and the
    // value that it leaves is measured.
    CRefPtr<CStateVar> trial(CStateVar::create(std::string(), current.mType));
    if (trial.isNull())
        return true;  // no variable has a type without a class
    CFieldValue value = current;
    trial->assignValue(value);
    CFieldValue operandCopy = operand;
    const CFieldValue* after = trial->applyAction(action, operandCopy);
    return refuseEvent(client, node, field, *after,
                       hasPacketForm(*after) ? longestStateReply(node, variableName, *after) : 0);
}

void CSession::relayEvent(CToken* node, const std::string& field, const CFieldValue& value)
{
    CPacketWriter relay = CPacketWriter::initBroadcastPacket(tPacketType::Event, mBroadcastAssocs.get());
    relay.writeToken(node);
    relay.writeToken(field);
    writeFieldValue(relay, value);
    broadcast(relay, 0);  // the sender too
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

    // Whatever cannot travel in one packet is refused before anything happens: the variable
    // keeps its value, no name gets a session-wide id, nothing is relayed or stored. A relay that
    // the transport had to refuse would cost every receiver its connection, and a change that no
    // client is told of would leave every client's view apart from the stored value.
    const std::string& nodeName = node->getName();
    if (action == "evt")
    {
        // A transient event: relayed as received, leaving no trace in the session. No reply ever
        // carries it, so only its relay, as it would be written now, has to fit a frame.
        const std::string outgoingName = variableName + "_evt";
        uint64_t relaySize = 0;
        if (hasPacketForm(received))
        {
            // Fast path, safe because no reference is longer than its longest form: a relay that
            // fits with every name a fresh definition of a five-byte id needs no lookup.
            relaySize = 1 + longestReference(nodeName) + longestReference(outgoingName) + fieldValueSize(received);
            if (relaySize > kMaxPacket)
                relaySize = eventRelaySize(nodeName, outgoingName, received);
        }
        if (refuseEvent(client, nodeName, fieldName, received, relaySize))
            return false;
        relayEvent(node, outgoingName, received);
        return false;
    }

    // A field's first change makes its variable, which enters the table only once the change
    // is accepted (or, for the empty action, which no class supports, at once).
    CStateVar* variable = nullptr;
    CRefPtr<CStateVar> fresh;
    const CStateVarTable::Iterator found = mStateTable.find(nodeName, variableName);
    if (found != mStateTable.end())
    {
        variable = found.variable();
    }
    else
    {
        fresh = CStateVar::create(action, received.mType);
        if (fresh.isNull())
            return false;
    }
    const CStateVar& subject = variable ? *variable : *fresh.get();
    if (!subject.supportsAction(action))
    {
        if (!fresh.isNull())
        {
            mStateTable.adopt(fresh, nodeName, variableName);
            publishCounts();
        }
        return false;
    }

    const CFieldValue* relayed = nullptr;
    try
    {
        if (refuseChange(client, nodeName, fieldName, variableName, subject, action, received))
            return false;
        if (!fresh.isNull())
        {
            mStateTable.adopt(fresh, nodeName, variableName);
            publishCounts();
            variable = fresh.get();
        }
        relayed = variable->applyAction(action, received);
    }
    catch (...)
    {
        // A failing action drops the event; the variable keeps what the action left.
        return false;
    }
    // The check above leaves every accepted value with a packet form that fits.
    if (!relayed || !hasPacketForm(*relayed))
        return false;
    relayEvent(node, variableName + kChangedSuffix, *relayed);
    return false;
}

bool CSession::onStreamStateRequest(CClientInfo& client, CPacketReader& packet)
{
    if (disconnectUnlessLoggedIn(client, "Received StreamStateRequest packet from not logged-in client"))
        return true;
    CToken* node = packet.readToken();
    const std::string& nodeName = node->getName();
    const std::string idText = formatPronounceable(client.mId);

    // Checked before the node's name is written: writing it gives the name an id in the
    // client's table, whose definition must reach the client.
    if (1 + longestReference(nodeName) + kLongestVarU32 + 2 > kMaxPacket)
    {
        logWarning(CLogger::format("Zandrel Server: Client [%s], no state reply for node \"%s\": its name does not "
                                   "fit a frame.",
                                   idText.c_str(), nodeName.c_str()));
        return false;
    }
    uint32_t owner = 0;
    mLockTable.findOwner(nodeName, owner);
    auto startReply = [&]() {
        CPacketWriter reply =
            CPacketWriter::initClientPacket(tPacketType::StreamStateReply, client.mOutputAssocs.get());
        reply.writeToken(node);
        reply.writeVarU32(owner);
        return reply;
    };

    // A node whose variables outgrow one frame is answered in several replies for the node, in
    // field order, each ending in its null reference; together they carry every variable.
    CPacketWriter reply = startReply();
    bool holdsVariables = false;
    // Key order puts one node's fields together, in byte order of their names: only they are
    // walked, not the whole scene.
    const CStateVarTable::Iterator end = mStateTable.end();
    for (CStateVarTable::Iterator it = mStateTable.firstOf(nodeName); it != end && it.nodeName() == nodeName; ++it)
    {
        const CFieldValue& value = it.variable()->getValue();
        // Events never leave a variable that a reply of its own cannot carry; a value loaded from
        // the storage may be one (too many elements, or too long), and is left out.
        if (!hasPacketForm(value) || longestStateReply(nodeName, it.fieldName(), value) > kMaxPacket)
        {
            logWarning(CLogger::format("Zandrel Server: Client [%s], state reply for node \"%s\" leaves out field "
                                       "\"%s\": its value does not fit a frame.",
                                       idText.c_str(), nodeName.c_str(), it.fieldName().c_str()));
            continue;
        }
        const std::string fieldName = it.fieldName() + kChangedSuffix;
        // The name counted at its longest, so that a reply may close a few bytes early, never late.
        const uint64_t entry = longestReference(fieldName) + fieldValueSize(value);
        if (holdsVariables && static_cast<uint64_t>(reply.getSize()) + entry + 2 > kMaxPacket)
        {
            reply.writeNullToken();
            sendToClient(client, reply);
            reply = startReply();
        }
        reply.writeToken(fieldName);
        writeFieldValue(reply, value);
        holdsVariables = true;
    }
    reply.writeNullToken();
    sendToClient(client, reply);
    return false;
}
