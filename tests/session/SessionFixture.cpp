/*
 * Fake connections and a fake fan-out stand in for the network, so that every packet the real
 * session sends reaches SessionTest::receive. There it is decoded into one line of text per peer
 * and added to a shared timeline that also holds log lines. The send helpers build client packets
 * with each peer's own token associations, pass them to handlePacket, and check that its result
 * matches whether the sender's connection was destroyed. A peer given a pull budget keeps the
 * session's packet sources waiting until the test calls pull or drain, which models a client that
 * falls behind. The remaining helpers encode field values in the packet form that the decoder
 * reads back.
 */
#include "tests/session/SessionFixture.h"

#include "core/CPacketReader.h"
#include "session/CClientIdPool.h"
#include "session/CSimpleDebugAuthenticator.h"
#include "session/INetworkConnection.h"
#include "session/IPacketFanOut.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <deque>
#include <sstream>

// The session's view of one fake client. Deletes itself on close, like the real connection.
class FakeConnection final : public INetworkConnection
{
public:
    FakeConnection(SessionTest& test, Peer& peer) : mTest(test), mPeer(peer) {}

    void sendPacket(const CPacketWriter& packet, int32_t* sentBytes, bool) override
    {
        // Once a failed send has marked the connection closing, every later packet and source is
        // dropped without a trace.
        if (mClosing)
            return;
        if (mPeer.mFailSends)
        {
            // As a broken socket: closing from now on, and the client queued for removal.
            mClosing = true;
            mTest.mSession.scheduleDisconnect(mPeer.mId, tJoinLeaveAction::Disappear);
            return;
        }
        // A packet longer than one frame carries would cost its receiver the connection.
        EXPECT_LE(packet.getSize(), INetworkConnection::kMaxPacket) << "to " << mPeer.mName;
        // Every recipient of one relay gets the same writer, so the size is checked after delivery
        // to show that handing the packet on did not change it.
        const int32_t sizeBefore = packet.getSize();
        std::vector<uint8_t> bytes(packet.getData(), packet.getData() + packet.getSize());
        // While a source produces, its packets go straight to the receiver and their sizes are
        // kept for the budget check in pull. The source itself is still at the front of mWaiting,
        // so queuing them would put them behind it.
        if (mProducing)
        {
            mProduced.push_back(bytes.size());
            mTest.receive(mPeer, std::move(bytes));
        }
        else if (!mWaiting.empty())
        {
            mWaiting.emplace_back();
            mWaiting.back().mBytes = std::move(bytes);
        }
        else
        {
            mTest.receive(mPeer, std::move(bytes));
        }
        EXPECT_EQ(packet.getSize(), sizeBefore);
        if (sentBytes)
            *sentBytes = packet.getSize();
    }

    void close() override { destroy(); }

    uint32_t clientId() const { return mPeer.mId; }

    void sendLine(const std::string&) override { ADD_FAILURE() << "the session sends no text lines"; }

    // A connection that holds its sources until the test pulls drains slowly, as a client
    // that falls behind.

    void sendFrom(std::unique_ptr<IPacketSource> source) override
    {
        if (mClosing)
            return;
        // Only a peer with a budget holds sources back for pull; any other peer keeps the base
        // class's handling.
        if (mPeer.mPullBudget == 0)
        {
            INetworkConnection::sendFrom(std::move(source));
            return;
        }
        mWaiting.emplace_back();
        mWaiting.back().mSource = std::move(source);
    }

    // Delivers what waits in front of the first source, asks that source for one budget's worth
    // (checking the contract on what it sends), and delivers what then waits in front of the next.
    bool pull()
    {
        // Packets queued in front of the first source go out before it produces, which keeps the
        // order.
        deliverPackets();
        if (mWaiting.empty())
            return false;
        mProducing = true;
        mProduced.clear();
        // The source may send up to one budget's worth through sendPacket while mProducing is set;
        // true means it still has packets left.
        const bool more = mWaiting.front().mSource->produce(*this, mPeer.mPullBudget);
        mProducing = false;
        if (more)
        {
            EXPECT_FALSE(mProduced.empty()) << "a source with packets left sends at least one";
        }
        // The last packet may overshoot the budget, but the ones before it must stay under it.
        // With a budget of 100, sizes 60 and 50 pass (60 < 100), while 60, 50 and 10 fail (110).
        size_t beforeLast = 0;
        for (size_t i = 0; i + 1 < mProduced.size(); ++i)
            beforeLast += mProduced[i];
        EXPECT_LT(beforeLast, mPeer.mPullBudget) << "a source stops once it has sent its budget";
        // An unfinished source stays at the front and the next pull asks it again.
        if (!more)
            mWaiting.pop_front();
        deliverPackets();
        // drain keeps pulling while this is true, so it stops only when nothing waits.
        return !mWaiting.empty();
    }

    void destroy()
    {
        // The pointer is cleared before deletion, so SessionTest::send and lose can tell that the
        // connection is gone.
        mPeer.mConnection = nullptr;
        delete this;
    }

private:
    ~FakeConnection() = default;

    void deliverPackets()
    {
        // Delivery stops at the first waiting source; packets behind it stay until that source
        // finishes.
        while (!mWaiting.empty() && !mWaiting.front().mSource)
        {
            std::vector<uint8_t> bytes = std::move(mWaiting.front().mBytes);
            mWaiting.pop_front();
            mTest.receive(mPeer, std::move(bytes));
        }
    }

    // A source, or a packet sent after one, in the order handed over.
    struct Waiting
    {
        // An entry is either a source (mSource set) or a queued packet (mSource null, bytes in
        // mBytes).
        std::unique_ptr<IPacketSource> mSource;
        std::vector<uint8_t> mBytes;
    };

    SessionTest& mTest;
    Peer& mPeer;
    bool mClosing = false;
    bool mProducing = false;
    // Sizes of the packets sent during the current produce call only; pull clears it before each
    // call.
    std::vector<size_t> mProduced;
    std::deque<Waiting> mWaiting;
};

// The network's fan-out as the session sees it: one call per relay, which sends to each
// connection in turn as its own sendPacket does.
class FakeFanOut final : public IPacketFanOut
{
public:
    explicit FakeFanOut(SessionTest& test) : mTest(test) {}

    void sendToEach(const CPacketWriter& packet, const std::vector<INetworkConnection*>& connections) override
    {
        // One relay entry per call, listing the recipients' ids in the order the connections were
        // given.
        mTest.mRelays.emplace_back();
        for (INetworkConnection* connection : connections)
        {
            auto& fake = static_cast<FakeConnection&>(*connection);  // every connection here is one
            mTest.mRelays.back().push_back(fake.clientId());
            fake.sendPacket(packet, nullptr, true);
        }
    }

    // Connection by connection, as the network's does; recorded as one relay per packet.
    void sendEachToAllBut(const std::vector<CRelay>& relays, const std::vector<INetworkConnection*>& connections) override
    {
        // One entry per packet is made up front. The loop then serves connection by connection, so
        // one connection gets all of its packets before the next. For relays A (except c1) and B
        // (no exception) to c1 and c2, the records become [c2] and [c1, c2].
        const size_t first = mTest.mRelays.size();
        mTest.mRelays.resize(first + relays.size());
        for (INetworkConnection* connection : connections)
            for (size_t j = 0; j < relays.size(); ++j)
            {
                if (relays[j].mExcept == connection)
                    continue;
                auto& fake = static_cast<FakeConnection&>(*connection);
                mTest.mRelays[first + j].push_back(fake.clientId());
                fake.sendPacket(*relays[j].mPacket, nullptr, true);
            }
    }

private:
    SessionTest& mTest;
};

void RecordingChannel::log(const Poco::Message& message)
{
    // This lets a test make logging itself fail and see how the session copes.
    if (mFail)
        throw Poco::IOException("log channel down");
    static const char kLetters[] = "?FCEWNIDT";
    const int priority = message.getPriority();
    // Poco priorities run from 1 (fatal) to 8 (trace), so 3 gives 'E'; anything outside that range
    // gives '?'.
    const char letter = priority >= 1 && priority <= 8 ? kLetters[priority] : '?';
    mLines.push_back(std::string(1, letter) + " " + message.getText());
    // The same line goes into the timeline, so a test can see where a log line fell among the
    // packets received.
    if (mTimeline)
        mTimeline->push_back("log " + mLines.back());
}

TestApplication::TestApplication()
    : mChannel(new RecordingChannel()),
      mConfig(new Poco::Util::LayeredConfiguration()),
      mPocoLogger(Poco::Logger::get("zandrel.session.test")),
      mLogger(mPocoLogger)
{
    // The AutoPtr takes the one reference made by new and the logger then holds the channel, so
    // mChannel stays valid while the logger keeps it.
    mPocoLogger.setChannel(Poco::AutoPtr<Poco::Channel>(mChannel));
    mPocoLogger.setLevel(Poco::Message::PRIO_TRACE);
}

TestApplication::~TestApplication()
{
    // Poco::Logger::get hands out a shared named logger that outlives this object, so the channel
    // is detached from it here.
    mPocoLogger.setChannel(nullptr);
}

std::vector<std::string> Peer::take()
{
    std::vector<std::string> received;
    // Swapping returns the lines and leaves the peer empty, so the next take sees only newer
    // packets.
    received.swap(mReceived);
    mRaw.clear();
    return received;
}

SessionTest::SessionTest() : mFanOut(std::make_unique<FakeFanOut>(*this))
{
    mSession.setPacketFanOut(mFanOut.get());
    mApp.mSession = &mSession;
    // The channel writes through this plain pointer into the fixture's timeline.
    mApp.mChannel->mTimeline = &mTimeline;
    mSession.setApplication(&mApp);
    mSession.setAuthenticator(
        new CSimpleDebugAuthenticator(mApp, *mApp.mConfig, "Zandrel.authenticator"));
}

SessionTest::~SessionTest()
{
    // Cleared first, so no log line written during teardown can reach the timeline.
    mApp.mChannel->mTimeline = nullptr;
    // The transport would report each of these lost; here they are simply ended.
    for (auto& peer : mPeers)
        if (peer->mConnection)
            peer->mConnection->destroy();
}

Peer& SessionTest::connect(const std::string& name)
{
    mPeers.push_back(std::make_unique<Peer>());
    Peer& peer = *mPeers.back();
    peer.mName = name;
    peer.mTokens = new CTokenList();
    // Each peer has its own token list, and its output associations draw on it, so token ids
    // written by one peer never mix with another's.
    peer.mOutIds = new COutputAssocs(peer.mTokens.get());
    peer.mConnection = new FakeConnection(*this, peer);
    peer.mId = mSession.addClient("127.0.0.1:" + std::to_string(40000 + mPeers.size()),
                                  peer.mConnection);
    return peer;
}

Peer& SessionTest::loggedIn(const std::string& name)
{
    Peer& peer = connect(name);
    // The user logs in with the name as the password; the records are then cleared so the test
    // starts from a clean slate.
    EXPECT_FALSE(hello(peer, 3));
    EXPECT_FALSE(login(peer, name, name));
    EXPECT_EQ(mSession.findClient(peer.mId)->mState, 3u);
    forgetAll();
    return peer;
}

void SessionTest::forgetAll()
{
    for (auto& peer : mPeers)
        peer->take();
    takeLog();
    mTimeline.clear();
}

bool SessionTest::send(Peer& peer, const std::vector<uint8_t>& bytes)
{
    // The reader works on a copy, so the caller's bytes are never handed to it.
    std::vector<uint8_t> copy = bytes;
    CPacketReader reader(copy);
    // A peer that had no connection must get false, because there was nothing to destroy.
    const bool wasConnected = peer.mConnection != nullptr;
    const bool removed = mSession.handlePacket(peer.mId, reader);
    EXPECT_EQ(removed, wasConnected && peer.mConnection == nullptr)
        << "the result must say exactly whether the sender's connection was destroyed";
    return removed;
}

bool SessionTest::send(Peer& peer, tPacketType type, const std::function<void(CPacketWriter&)>& body)
{
    // The writer uses the peer's output associations, so tokens are written with this peer's ids.
    CPacketWriter writer(type, peer.mOutIds.get(), false);
    if (body)
        body(writer);
    return send(peer, std::vector<uint8_t>(writer.getData(), writer.getData() + writer.getSize()));
}

bool SessionTest::hello(Peer& peer, uint8_t version)
{
    return send(peer, tPacketType::Hello, [&](CPacketWriter& w) {
        w.writeU8(1);
        w.writeU8(2);
        w.writeU8(version);
        w.writeU8(4);
        w.writeString("client");
        w.writeString("1.0");
        w.writeU16(7);
    });
}

bool SessionTest::login(Peer& peer, const std::string& user, const std::string& password)
{
    return send(peer, tPacketType::LoginU, [&](CPacketWriter& w) {
        w.writeString(user);
        w.writeString(password);
        w.writeString("scene");
        const float vectors[6] = {1, 2, 3, 4, 5, 6};
        w.writeFloats(vectors, 6);
    });
}

bool SessionTest::chat(Peer& peer, const std::string& text, uint8_t messageType)
{
    return send(peer, tPacketType::ChatMsgU, [&](CPacketWriter& w) {
        w.writeU8(messageType);
        w.writeString(text);
    });
}

bool SessionTest::avatar(Peer& peer, std::vector<float> positionAndOrientation)
{
    return send(peer, tPacketType::AvPosU, [&](CPacketWriter& w) {
        w.writeFloats(positionAndOrientation.data(), static_cast<int32_t>(positionAndOrientation.size()));
    });
}

bool SessionTest::event(Peer& peer, const std::string& node, const std::string& field,
                        const std::vector<uint8_t>& value)
{
    return send(peer, tPacketType::Event, [&](CPacketWriter& w) {
        w.writeToken(node);
        w.writeToken(field);
        w.writeBytes(value.data(), static_cast<int32_t>(value.size()));
    });
}

bool SessionTest::stateRequest(Peer& peer, const std::string& node)
{
    return send(peer, tPacketType::StreamStateRequest, [&](CPacketWriter& w) { w.writeToken(node); });
}

bool SessionTest::lock(Peer& peer, const std::string& node, uint8_t kind, uint16_t requestId)
{
    return send(peer, tPacketType::Lock, [&](CPacketWriter& w) {
        w.writeToken(node);
        w.writeU8(kind);
        w.writeU16(requestId);
    });
}

bool SessionTest::release(Peer& peer, const std::string& node)
{
    return send(peer, tPacketType::Lock, [&](CPacketWriter& w) {
        w.writeToken(node);
        w.writeU8(3);
    });
}

bool SessionTest::quit(Peer& peer)
{
    return send(peer, tPacketType::Quit, [](CPacketWriter& w) { w.writeU8(0); });
}

bool SessionTest::pull(Peer& peer)
{
    // A peer without a connection has nothing to pull.
    return peer.mConnection && peer.mConnection->pull();
}

void SessionTest::drain(Peer& peer)
{
    // After a million pulls the test fails instead of hanging.
    for (int pulls = 0; pull(peer); ++pulls)
        ASSERT_LT(pulls, 1000000) << "a source that never ends";
}

bool SessionTest::lose(Peer& peer, tJoinLeaveAction action)
{
    // This reports the loss as the transport would; the session must leave the connection for the
    // caller to destroy.
    const bool result = mSession.onClientDisconnected(peer.mId, action);
    EXPECT_NE(peer.mConnection, nullptr) << "the session must not close a connection it did not end";
    if (peer.mConnection)
        peer.mConnection->destroy();
    return result;
}

std::vector<std::string> SessionTest::takeLog()
{
    std::vector<std::string> lines;
    lines.swap(mApp.mChannel->mLines);
    return lines;
}

std::string SessionTest::idText(const Peer& peer)
{
    return "[" + formatPronounceable(peer.mId) + "]";
}

std::string SessionTest::idNumber(const Peer& peer)
{
    // The cast prints ids above 0x7FFFFFFF as negative numbers, for example 0xFFFFFFFF as -1.
    return std::to_string(static_cast<int>(peer.mId));
}

std::string SessionTest::nameOf(uint32_t id) const
{
    for (const auto& peer : mPeers)
        if (peer->mId == id)
            return peer->mName;
    // An id that belongs to no peer, such as 0, shows as its number.
    return std::to_string(id);
}

std::vector<Peer*> SessionTest::inIdOrder(std::vector<Peer*> peers)
{
    std::sort(peers.begin(), peers.end(), [](const Peer* x, const Peer* y) { return x->mId < y->mId; });
    return peers;
}

namespace
{
std::vector<uint8_t> bytesOf(const CPacketWriter& writer)
{
    return std::vector<uint8_t>(writer.getData(), writer.getData() + writer.getSize());
}

int32_t multiCount(tDataType type, size_t components, size_t componentSize)
{
    // The element count comes from the byte total. Six float components make 24 bytes, which is
    // two elements where the type's element size is 12.
    return static_cast<int32_t>(components * componentSize / static_cast<size_t>(fixedElementSize(type)));
}

bool isDoubleKind(tDataType type)
{
    // toSFType maps each multi-value type to its single-value type, so the multi-value double
    // kinds count here too.
    switch (toSFType(type))
    {
    case tDataType::SFDouble:
    case tDataType::SFTime:
    case tDataType::SFVec2d:
    case tDataType::SFVec3d:
    case tDataType::SFVec4d: return true;
    default: return false;
    }
}

std::string hex(const uint8_t* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i)
    {
        // Two lowercase digits per byte, high nibble first, so 0xA5 gives "a5".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// The value at the reader's position as text: the type name, the count for a multi-value type
// in brackets, then the elements.
std::string decodeValue(CPacketReader& r)
{
    const auto type = static_cast<tDataType>(r.readU8());
    std::ostringstream out;
    out << toString(type);
    const bool multi = isMFType(type);
    // Only multi-value types carry a 16-bit count; single values count as one.
    const uint32_t count = multi ? r.readU16() : 1;
    if (multi)
        out << "[" << count << "]";
    const int32_t elementSize = fixedElementSize(type);
    std::string sep = " ";
    if (type == tDataType::SFBool || type == tDataType::MFBool || type == tDataType::SFBlob)
    {
        // Bool lists are packed eight to a byte, so ten values take (10 + 7) / 8 = 2 bytes. A blob
        // states its own length first.
        const size_t n = type == tDataType::SFBool   ? 1
                         : type == tDataType::MFBool ? (count + 7) / 8
                                                     : r.readVarU32();
        std::vector<uint8_t> bytes(n);
        // A zero count reads nothing, so readBytes is never called for an empty list.
        if (n > 0)
            r.readBytes(bytes.data(), static_cast<int32_t>(n));
        out << " " << hex(bytes.data(), n);
    }
    else if (elementSize > 0)
    {
        const bool isDouble = isDoubleKind(type);
        const bool isInt = toSFType(type) == tDataType::SFInt32;
        // The element count becomes a component count. Two elements of 24 bytes each read as six
        // doubles.
        const size_t components = count * static_cast<size_t>(elementSize) / (isDouble ? 8 : 4);
        // The first component follows a space, and every later one follows a comma.
        for (size_t i = 0; i < components; ++i, sep = ",")
        {
            out << sep;
            if (isDouble)
                out << r.readDouble();
            else if (isInt)
                out << static_cast<int32_t>(r.readU32());
            else
                out << r.readFloat();
        }
    }
    else if (type == tDataType::SFString)
        out << " " << r.readString();
    else if (type == tDataType::MFString)
        for (uint32_t i = 0; i < count; ++i, sep = ",")
            out << sep << r.readString();
    else
        out << " <no packet form>";
    return out.str();
}
}  // namespace

void SessionTest::receive(Peer& peer, std::vector<uint8_t> bytes)
{
    // Deliveries are recorded across all peers, so a test can check the order in which peers
    // received packets.
    mDeliveries.push_back(peer.mId);
    peer.mRaw.push_back(bytes);
    peer.mReceived.push_back(decode(peer, bytes));
    mTimeline.push_back(peer.mName + " < " + peer.mReceived.back());
}

std::string SessionTest::decode(Peer& peer, const std::vector<uint8_t>& bytesIn)
{
    // Decoding works on a copy, so the bytes kept in mRaw stay as they arrived.
    std::vector<uint8_t> bytes = bytesIn;
    CPacketReader r(bytes);
    std::ostringstream out;
    try
    {
        const uint8_t header = r.readU8();
        const bool relayed = (header & 0x80) != 0;
        // The high bit marks a relayed packet. Its token ids resolve in the session-wide map
        // filled by 'T' packets; all other packets use the peer's own map.
        std::map<uint32_t, std::string>& ids = relayed ? peer.mSessionIds : peer.mOwnIds;
        const char type = static_cast<char>(header & 0x7F);
        out << (relayed ? "*" : "") << type;

        // A token reference, "-" for the null reference, "<undefined N>" for an unknown id.
        auto token = [&]() -> std::string {
            // A nonzero id refers to a known token. Zero is followed by either a new id with its
            // string, which defines that id in the chosen map, or a second zero, which is the null
            // reference.
            const uint32_t id = r.readVarU32();
            if (id != 0)
            {
                const auto it = ids.find(id);
                return it == ids.end() ? "<undefined " + std::to_string(id) + ">" : it->second;
            }
            const uint32_t newId = r.readVarU32();
            if (newId == 0)
                return "-";
            return ids[newId] = r.readString();
        };
        auto vectors = [&]() {
            float v[6];
            r.readFloats(v, 6);
            out << " " << v[0] << "," << v[1] << "," << v[2] << " " << v[3] << "," << v[4] << "," << v[5];
        };

        switch (type)
        {
        case 'h':
        {
            out << " " << int(r.readU8());
            EXPECT_EQ(r.readU8() & 0x08, 0) << "bit 3 of the random byte must be clear";
            break;
        }
        case 'q': out << " " << int(r.readU8()); break;
        case 'A':
        {
            const uint8_t result = r.readU8();
            out << " " << int(result);
            // Only result 0 carries an id and two strings.
            if (result == 0)
            {
                out << " " << nameOf(r.readU32());
                out << " " << r.readString();
                out << " " << r.readString();
            }
            break;
        }
        case 'J':
        {
            const uint8_t action = r.readU8();
            out << " " << int(action) << " " << nameOf(r.readU32());
            // Only action 1 carries the two strings and the six vector floats; every form ends
            // with a zero byte.
            if (action == 1)
            {
                out << " " << r.readString();
                out << " " << r.readString();
                vectors();
            }
            EXPECT_EQ(r.readU8(), 0);
            break;
        }
        case 'T':
            // Pairs of id and string, ending at id 0; these always go into the session-wide map,
            // whatever the header's bit says.
            for (uint32_t id = r.readVarU32(); id != 0; id = r.readVarU32())
            {
                peer.mSessionIds[id] = r.readString();
                out << " " << id << ":" << peer.mSessionIds[id];
            }
            break;
        case 'P':
            out << " " << nameOf(r.readU32());
            vectors();
            EXPECT_EQ(r.readU32(), 0u);
            break;
        case 'C':
        {
            out << " " << nameOf(r.readU32());
            out << " " << int(r.readU8());
            out << " " << r.readString();
            break;
        }
        case 'e':
        {
            out << " " << token();
            out << " " << token();
            out << " " << decodeValue(r);
            break;
        }
        case 's':
        {
            out << " " << token();
            out << " owner=" << nameOf(r.readVarU32());
            // Fields follow the owner until a null token, and each field carries one value.
            for (std::string field = token(); field != "-"; field = token())
                out << "; " << field << " " << decodeValue(r);
            break;
        }
        case 'L':
        {
            out << " " << token();
            const uint8_t kind = r.readU8();
            out << " " << int(kind);
            // Kinds 4 and 5 carry a request number, kind 6 a client id, and kind 7 a list of nodes
            // ending with a null token.
            if (kind == 4 || kind == 5)
                out << " #" << r.readU16();
            else if (kind == 6)
                out << " " << nameOf(r.readU32());
            else if (kind == 7)
                for (std::string node = token(); node != "-"; node = token())
                    out << " " << node;
            break;
        }
        default: out << " <unexpected type>"; break;
        }
    }
    catch (int)
    {
        ADD_FAILURE() << "malformed packet from the server: " << out.str();
        out << " <malformed>";
    }
    // Every byte must be used up, even after a malformed read.
    EXPECT_EQ(r.getRemaining(), 0) << "trailing bytes in " << out.str();
    return out.str();
}

std::vector<uint8_t> SessionTest::floats(tDataType type, const std::vector<float>& components)
{
    CPacketWriter w;
    w.writeU8(static_cast<uint8_t>(type));
    if (isMFType(type))
        w.writeU16(static_cast<uint16_t>(multiCount(type, components.size(), 4)));
    w.writeFloats(components.data(), static_cast<int32_t>(components.size()));
    return bytesOf(w);
}

std::vector<uint8_t> SessionTest::doubles(tDataType type, const std::vector<double>& components)
{
    CPacketWriter w;
    w.writeU8(static_cast<uint8_t>(type));
    if (isMFType(type))
        w.writeU16(static_cast<uint16_t>(multiCount(type, components.size(), 8)));
    w.writeDoubles(components.data(), static_cast<int32_t>(components.size()));
    return bytesOf(w);
}

std::vector<uint8_t> SessionTest::ints(tDataType type, const std::vector<int32_t>& elements)
{
    CPacketWriter w;
    w.writeU8(static_cast<uint8_t>(type));
    // Integers count one element each, so the count is the list's size.
    if (isMFType(type))
        w.writeU16(static_cast<uint16_t>(elements.size()));
    for (const int32_t element : elements)
        w.writeU32(static_cast<uint32_t>(element));
    return bytesOf(w);
}

std::vector<uint8_t> SessionTest::strings(tDataType type, const std::vector<std::string>& elements)
{
    CPacketWriter w;
    w.writeU8(static_cast<uint8_t>(type));
    if (isMFType(type))
        w.writeU16(static_cast<uint16_t>(elements.size()));
    for (const std::string& element : elements)
        w.writeString(element);
    return bytesOf(w);
}

std::vector<uint8_t> SessionTest::raw(uint8_t type, const std::vector<uint8_t>& rest)
{
    // The vector starts filled with the type byte, and rest then overwrites everything after the
    // first byte: type 7 with rest {1, 2} gives {7, 1, 2}.
    std::vector<uint8_t> bytes(1 + rest.size(), type);
    std::copy(rest.begin(), rest.end(), bytes.begin() + 1);
    return bytes;
}
