/*
 * Drives one native load client from Hello through login to a stream of load packets, and turns
 * each relayed position or load event into a delivery with its send time. handlePacket moves
 * mState from Hello to Login to LoggedIn, so the login is queued only after the greeting, and
 * loggedIn is reported only after an accepted 'A' reply. Every packet except a position goes
 * through CTestPacket::decode with mTokens. mTokens also gives the ids from which learnEventPrefix
 * builds the prefix passed to setEventPrefix.
 */
#include "bench/CZandrelClient.h"

#include "bench/CLoadRun.h"

#include "tests/client/CTestClient.h"

#include <cstring>
#include <stdexcept>
#include <string>

using loadwire::kPayloadSize;
using loadwire::kSFVec2d;

void CZandrelClient::queueHandshake() { queuePacket(CTestClient::helloPacket(3), true); }

bool CZandrelClient::queueLoadPacket(std::uint64_t sentUs)
{
    const tPackets packets = mRun.options().packets;
    // In Mixed mode an even mSent sends a position and an odd one sends an event: 0 gives a
    // position, 1 an event, 2 a position again. The return value tells the caller whether an event
    // (true) or a position (false) was queued.
    if (packets == tPackets::Positions || (packets == tPackets::Mixed && mSent % 2 == 0))
    {
        // Floats hold integers below 2^24 exactly: the time stamp travels in two parts.
        const CTestVec3 position{static_cast<float>(sentUs >> 20), static_cast<float>(sentUs & 0xFFFFF), 0.0f};
        mRun.countAvatar(*this);
        // With sentUs = 3,000,000, x = 2 (3,000,000 >> 20) and y = 902,848 (the low 20 bits). Both
        // are exact in a float, and handlePacket rebuilds 2 << 20 | 902,848 = 3,000,000.
        queuePacket(CTestPacketBuilder('p').vec3(position).vec3({0.0f, 0.0f, 0.0f}).bytes());
        return false;
    }
    // The 16 bytes hold the send time and mIndex as two doubles, sent as the raw value of an
    // SFVec2d under the names kNode and kField.
    Bytes wire(kPayloadSize);
    loadwire::writePayload(wire.data(), sentUs, mIndex);
    mRun.countEvent();
    queuePacket(CTestPacketBuilder('e', &mTokens)
                    .token(loadwire::kNode)
                    .token(loadwire::kField)
                    .value(CTestValue::raw(kSFVec2d, std::move(wire)))
                    .bytes());
    return true;
}

void CZandrelClient::queueGoodbye() { queuePacket(CTestPacketBuilder('q').u8(0).bytes()); }

void CZandrelClient::handlePacket(const std::uint8_t* packet, std::size_t size, Clock::time_point received)
{
    // Fast path for an avatar position: the header, the sender's id, then the position.
    if (size >= 17 && (packet[0] & 0x7F) == 'P')
    {
        // The type byte is masked with 0x7F so its top bit is ignored. Bytes 1 to 4 are the
        // sender's id, x is at 5 and y is at 9. The 17-byte minimum also covers the position's z.
        float x, y;
        std::memcpy(&x, packet + 5, sizeof x);
        std::memcpy(&y, packet + 9, sizeof y);
        return delivered((static_cast<std::uint64_t>(x) << 20) | static_cast<std::uint64_t>(y), false, received);
    }

    const CTestPacket p = CTestPacket::decode(Bytes(packet, packet + size), mTokens);
    // A greeting counts only in the Hello state, so a repeated 'h' queues no second login.
    if (p.type == 'h' && mState == tState::Hello)
    {
        greeted(received);
        if (mRun.options().greetingOnly())
            return;
        // Index 0 logs in as load1, with the same text as password. The other fields (empty
        // string, two zero vectors) are constant.
        const std::string user = "load" + std::to_string(mIndex + 1);
        queuePacket(CTestPacketBuilder('l', &mTokens).str(user).str(user).str("").vec3({}).vec3({}).bytes());
        mState = tState::Login;
    }
    else if (p.type == 'A' && mState == tState::Login)
    {
        // A nonzero first body byte is a refusal, and it ends the run by throwing.
        if (p.body().u8() != 0)
            throw std::runtime_error("the server refused the login of load" + std::to_string(mIndex + 1)
                                     + " (the load tool needs the debug authenticator: password = user name)");
        mState = tState::LoggedIn;
        loggedIn(received);
    }
    else if (p.type == 'e' && p.node == loadwire::kNode && p.field == loadwire::kRelayedField && p.value.type == kSFVec2d
             && p.value.wire.size() == kPayloadSize)
    {
        // The size check above makes sure all 16 payload bytes exist before they are read.
        deliveredPayload(p.value.wire.data(), received);
        learnEventPrefix(p);
    }
    // Anything else (joins, leaves, tokens, other users' traffic) only teaches token ids.
}

// Looks up both names in the id table the event used (session-wide or own). An id of 0 means not
// yet known, and then no prefix is set. The prefix copies the event's first byte as received, then
// the two ids as varU32, then the kSFVec2d type byte.
void CZandrelClient::learnEventPrefix(const CTestPacket& event)
{
    const auto& ids = event.sessionWide ? mTokens.sessionWide : mTokens.own;
    const auto idOf = [&ids](const std::string& name) {
        for (const auto& [id, known] : ids)
            if (known == name)
                return id;
        return std::uint32_t{0};
    };
    const std::uint32_t node = idOf(loadwire::kNode);
    const std::uint32_t field = idOf(loadwire::kRelayedField);
    if (node == 0 || field == 0)
        return;
    setEventPrefix(CTestPacketBuilder(static_cast<char>(event.bytes[0])).varU32(node).varU32(field).u8(kSFVec2d).bytes());
}
