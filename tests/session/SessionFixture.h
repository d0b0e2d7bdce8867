#pragma once

// A session driven the way the transport drives it, with fake clients on the other side.
//
// Each Peer is one client: the fixture connects it through a FakeConnection (an
// INetworkConnection that deletes itself on close, as the real connection does, so that a use
// after close shows under the sanitizers), writes its packets with its own token ids, and decodes
// every packet the session sends it into one line of text, resolving token ids through the
// peer's own table (header bit 7 clear) or its session-wide table (bit 7 set). Client ids are
// shown by peer name. A peer's sends can be made to fail, as a broken socket would: the
// connection then marks itself closing and queues its client with scheduleDisconnect.

#include "core/CLogger.h"
#include "core/COutputAssocs.h"
#include "core/CPacketWriter.h"
#include "core/CRefPtr.h"
#include "core/CTokenList.h"
#include "core/ProtocolEnums.h"
#include "session/CSession.h"
#include "session/IServerApplication.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class FakeConnection;
class FakeFanOut;

// Keeps every message as "<priority letter> <text>" (C critical, I information, ...).
class RecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override;

    std::vector<std::string> mLines;
    // When set, every line also goes here as "log <priority letter> <text>".
    std::vector<std::string>* mTimeline = nullptr;
    bool mFail = false;  // throw from every log call, as a broken log channel would
};

class TestApplication : public IServerApplication
{
public:
    TestApplication();
    virtual ~TestApplication();

    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return mSession; }

    CSession* mSession = nullptr;
    Poco::AutoPtr<RecordingChannel> mChannel;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig;

private:
    Poco::Logger& mPocoLogger;
    CLogger mLogger;
};

struct Peer
{
    std::string mName;
    uint32_t mId = 0;
    FakeConnection* mConnection = nullptr;  // null once the connection object is gone
    bool mFailSends = false;
    // 0: a packet source handed over with sendFrom produces everything at once (the interface's
    // default). Otherwise the connection keeps its sources, and what is sent after them, until
    // the test pulls: each pull asks the source for this many bytes, as a draining socket would.
    size_t mPullBudget = 0;
    // Every packet received, decoded; and its raw bytes.
    std::vector<std::string> mReceived;
    std::vector<std::vector<uint8_t>> mRaw;
    // The client's view of the server's ids: on its own connection, and session-wide.
    std::map<uint32_t, std::string> mOwnIds;
    std::map<uint32_t, std::string> mSessionIds;
    // The ids this client chose for the names it sends.
    CRefPtr<CTokenList> mTokens;
    CRefPtr<COutputAssocs> mOutIds;

    // Returns and forgets what was received so far.
    std::vector<std::string> take();
};

class SessionTest : public ::testing::Test
{
protected:
    SessionTest();
    ~SessionTest() override;

    // A new connection, announced to the session (state 1).
    Peer& connect(const std::string& name);
    // Connected, Hello with version 3, logged in as its own name; everything received and logged
    // so far is forgotten.
    Peer& loggedIn(const std::string& name);

    // Hands one packet to the session as the transport does and checks the contract on the
    // result: true exactly when the peer's connection object was destroyed during the call.
    bool send(Peer& peer, const std::vector<uint8_t>& bytes);
    bool send(Peer& peer, tPacketType type, const std::function<void(CPacketWriter&)>& body = {});

    bool hello(Peer& peer, uint8_t version);
    bool login(Peer& peer, const std::string& user, const std::string& password);
    bool chat(Peer& peer, const std::string& text, uint8_t messageType = 1);
    bool avatar(Peer& peer, std::vector<float> positionAndOrientation);
    // An event with a value in packet form (see the value helpers below).
    bool event(Peer& peer, const std::string& node, const std::string& field,
               const std::vector<uint8_t>& value);
    bool stateRequest(Peer& peer, const std::string& node);
    bool lock(Peer& peer, const std::string& node, uint8_t kind, uint16_t requestId = 0);
    bool release(Peer& peer, const std::string& node);
    bool quit(Peer& peer);

    // One pull of the peer's connection (see Peer::mPullBudget); true while anything waits.
    bool pull(Peer& peer);
    // Pulls until nothing waits.
    void drain(Peer& peer);

    // The connection ends by itself: reported to the session, then destroyed.
    bool lose(Peer& peer, tJoinLeaveAction action);

    // Log lines since the last call.
    std::vector<std::string> takeLog();
    void forgetAll();

    // "[<id text>]" and the id in decimal, as log lines show a client.
    static std::string idText(const Peer& peer);
    static std::string idNumber(const Peer& peer);
    std::string nameOf(uint32_t id) const;
    // The peers sorted by client id, the order in which relayed packets reach them.
    static std::vector<Peer*> inIdOrder(std::vector<Peer*> peers);

    // Value packet forms: type byte, count for a multi-value type, payload.
    static std::vector<uint8_t> floats(tDataType type, const std::vector<float>& components);
    static std::vector<uint8_t> doubles(tDataType type, const std::vector<double>& components);
    static std::vector<uint8_t> ints(tDataType type, const std::vector<int32_t>& elements);
    static std::vector<uint8_t> strings(tDataType type, const std::vector<std::string>& elements);
    // The type byte followed by the given bytes as they stand.
    static std::vector<uint8_t> raw(uint8_t type, const std::vector<uint8_t>& rest);

    TestApplication mApp;
    CSession mSession;
    std::vector<std::unique_ptr<Peer>> mPeers;
    // The client id of every packet delivered, in order of delivery.
    std::vector<uint32_t> mDeliveries;
    // Log lines and deliveries ("<peer name> < <packet>") in the order they happened.
    std::vector<std::string> mTimeline;
    // The recipients of every relay, by client id, one list per call to the session's fan-out.
    std::vector<std::vector<uint32_t>> mRelays;

private:
    friend class FakeConnection;
    friend class FakeFanOut;
    // Every relay goes through it, as through the network's.
    std::unique_ptr<FakeFanOut> mFanOut;
    void receive(Peer& peer, std::vector<uint8_t> bytes);
    std::string decode(Peer& peer, const std::vector<uint8_t>& bytes);
};
