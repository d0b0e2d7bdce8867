// Session costs on the server's hot paths, without sockets: one received packet handled and
// relayed to every logged-in client. The counting connections only count what they are handed,
// so those figures are the session's own work (dispatch, state variables, packet building,
// relaying). The framing connections add what a native connection does per recipient before its
// socket: the traffic counters, the trailer, the frame, and its copy into an output buffer.

#include "core/CLogger.h"
#include "core/COutputAssocs.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
#include "core/CSharedRandom.h"
#include "core/CTokenList.h"
#include "session/CSession.h"
#include "session/CSimpleDebugAuthenticator.h"
#include "session/INetworkConnection.h"
#include "session/IServerApplication.h"
#include "transport/CSharedFrameWriter.h"

#include <Poco/Logger.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/AutoPtr.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
// Totals the size of every packet the session hands it and does nothing more, so a relay costs
// only the session's own work. sentBytes is written only when the caller passes one.
class CountingConnection : public INetworkConnection
{
public:
    virtual ~CountingConnection() = default;
    void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool) override
    {
        mBytes += static_cast<uint64_t>(packet.getSize());
        if (sentBytes)
            *sentBytes = packet.getSize();
    }
    void close() override {}
    void sendLine(const std::string&) override {}

    uint64_t mBytes = 0;
};

// On each send it counts one packet and the frame's bytes on the session. It then frames the
// packet with a random trailer through the thread's shared frame writer and appends the frame to
// mOutput. mSession must be set before the first send, and SessionBench sets it before addClient.
class FramingConnection : public INetworkConnection
{
public:
    // mOutput is cleared only once it grows past kFlushAt, so it holds at most kFlushAt bytes plus
    // one frame. As long as a frame fits in kMaxFrame, appends never reallocate.
    FramingConnection() { mOutput.reserve(kFlushAt + CNativeFrameCodec::kMaxFrame); }
    virtual ~FramingConnection() = default;
    void sendPacket(const CPacketWriter& packet, std::int32_t* sentBytes, bool) override
    {
        constexpr int32_t native = 1;
        mSession->addPacketsSent(1, native);
        const auto trailer = static_cast<uint16_t>(CSharedRandom::next() & 0x7DFF);
        size_t length = 0;
        CSharedFrameWriter& writer = CSharedFrameWriter::forThisThread();
        writer.prepare(packet);
        const uint8_t* frame = writer.frame(trailer, length);
        mSession->addBytesSent(static_cast<int32_t>(length), native);
        // Dropping the bytes past the threshold keeps memory bounded while the per-frame copy into
        // the buffer is still paid.
        if (mOutput.size() > kFlushAt)
            mOutput.clear();  // as if the socket took it
        mOutput.insert(mOutput.end(), frame, frame + length);
        if (sentBytes)
            *sentBytes = static_cast<int32_t>(length);
    }
    void close() override {}
    void sendLine(const std::string&) override {}

    static constexpr size_t kFlushAt = 16384;
    CSession* mSession = nullptr;
    std::vector<uint8_t> mOutput;
};

class BenchApplication : public IServerApplication
{
public:
    virtual ~BenchApplication() = default;
    BenchApplication() : mPocoLogger(Poco::Logger::get("bench.session")), mLogger(mPocoLogger)
    {
        // Log calls still run (and set the separator flag); nothing is written.
        mPocoLogger.setLevel(Poco::Message::PRIO_FATAL);
    }
    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return &mSession; }

    // The session is public so that SessionBench can drive it and give each framing connection its
    // address.
    CSession mSession;

private:
    // mPocoLogger is declared before mLogger, so it is already bound when mLogger is built from
    // it.
    Poco::Logger& mPocoLogger;
    CLogger mLogger;
};

// One client as the session sees it: its connection and the ids it gives its own names.
template <class Connection>
struct BenchClient
{
    uint32_t mId = 0;
    Connection mConnection;
    CRefPtr<CTokenList> mTokens{new CTokenList};
    // mIds is built from mTokens, which is declared first and so exists by then.
    CRefPtr<COutputAssocs> mIds{new COutputAssocs(mTokens.get())};
};

template <class Connection>
class SessionBench
{
public:
    using Client = BenchClient<Connection>;

    // Each client is added to the session and then sent Hello and LoginU, so all of them are
    // logged in before anything is measured.
    explicit SessionBench(int clientCount)
    {
        // This layer is an empty MapConfiguration, so no key under Zandrel.authenticator is set
        // for the authenticator.
        mConfig->add(new Poco::Util::MapConfiguration);
        mApp.mSession.setApplication(&mApp);
        mApp.mSession.setAuthenticator(
            new CSimpleDebugAuthenticator(mApp, *mConfig, "Zandrel.authenticator"));
        for (int i = 0; i < clientCount; ++i)
        {
            // Clients live behind unique_ptr, so the connection address given to addClient stays
            // fixed while mClients grows.
            auto client = std::make_unique<Client>();
            // Only FramingConnection has mSession; if constexpr keeps this line out of the
            // CountingConnection instantiation.
            if constexpr (std::is_same_v<Connection, FramingConnection>)
                client->mConnection.mSession = &mApp.mSession;
            client->mId = mApp.mSession.addClient("127.0.0.1:" + std::to_string(40000 + i),
                                                  &client->mConnection);
            const std::string name = "user" + std::to_string(i);
            handle(*client, build(*client, tPacketType::Hello, [](CPacketWriter& w) {
                       w.writeU8(13);
                       w.writeU8(10);
                       w.writeU8(3);
                       w.writeU8(0);
                       w.writeString("bench");
                       w.writeString("1.0");
                       w.writeU16(0);
                   }));
            // The lambda captures name by reference. That holds because build calls the lambda
            // before it returns.
            handle(*client, build(*client, tPacketType::LoginU, [&](CPacketWriter& w) {
                       w.writeString(name);
                       w.writeString(name);
                       w.writeString("");
                       const float vectors[6] = {};
                       w.writeFloats(vectors, 6);
                   }));
            mClients.push_back(std::move(client));
        }
    }

    // Every client is disconnected in the destructor body, so the session lets go of the
    // connections before the members are destroyed, mClients first and mApp last.
    ~SessionBench()
    {
        for (auto& client : mClients)
            mApp.mSession.onClientDisconnected(client->mId, tJoinLeaveAction::Leave);
    }

    Client& client(size_t index) { return *mClients[index]; }

    // The packet is written through the client's own id table and copied out, so the bytes outlive
    // the writer. It is static because it needs no session.
    static std::vector<uint8_t> build(Client& client, tPacketType type,
                                      const std::function<void(CPacketWriter&)>& body)
    {
        CPacketWriter writer(type, client.mIds.get(), false);
        body(writer);
        return std::vector<uint8_t>(writer.getData(), writer.getData() + writer.getSize());
    }

    // The lvalue overload serves a packet handled many times. The rvalue overload lets a freshly
    // built packet be handled at once, and inside it the named parameter is an lvalue.
    void handle(Client& client, std::vector<uint8_t>& bytes)
    {
        CPacketReader reader(bytes);
        mApp.mSession.handlePacket(client.mId, reader);
    }
    void handle(Client& client, std::vector<uint8_t>&& bytes) { handle(client, bytes); }

private:
    BenchApplication mApp;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> mConfig{new Poco::Util::LayeredConfiguration};
    std::vector<std::unique_ptr<Client>> mClients;
};

// Writes a type tag and then three floats. Only the first float varies, so the two event packets
// differ.
void writeVec3f(CPacketWriter& w, float x)
{
    const float value[3] = {x, 2.0f, 3.0f};
    w.writeU8(static_cast<uint8_t>(tDataType::SFVec3f));
    w.writeFloats(value, 3);
}

// An event that sets a state variable and is relayed to every logged-in client.
template <class Connection>
void eventRelay(benchmark::State& state)
{
    using Bench = SessionBench<Connection>;
    // range(0) is the client count (2, 16 or 128), and client 0 sends.
    Bench bench(static_cast<int>(state.range(0)));
    auto& sender = bench.client(0);
    // The first packet defines the token ids; the measured ones use the ids alone.
    bench.handle(sender, Bench::build(sender, tPacketType::Event, [](CPacketWriter& w) {
                     w.writeToken(std::string("Door_17"));
                     w.writeToken(std::string("set_translation"));
                     writeVec3f(w, 1.0f);
                 }));
    // Built through the same id table after the defining packet, this packet differs from it in x:
    // 2.0 instead of 1.0.
    std::vector<uint8_t> packet = Bench::build(sender, tPacketType::Event, [](CPacketWriter& w) {
        w.writeToken(std::string("Door_17"));
        w.writeToken(std::string("set_translation"));
        writeVec3f(w, 2.0f);
    });
    // Each iteration handles the same bytes, and handle builds a fresh reader over them every
    // time.
    for (auto _ : state)
        bench.handle(sender, packet);
    state.SetItemsProcessed(state.iterations());
    // Each handled event counts one relay per client. At 16 clients, 1000 iterations count 16000
    // relays, and kIsRate divides that by the elapsed time.
    state.counters["relays/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate);
}
// BENCHMARK needs plain functions, so each connection type gets a wrapper. Each Arg is a client
// count.
void BM_EventRelay(benchmark::State& state) { eventRelay<CountingConnection>(state); }
void BM_EventRelayFramed(benchmark::State& state) { eventRelay<FramingConnection>(state); }
BENCHMARK(BM_EventRelay)->Arg(2)->Arg(16)->Arg(128);
BENCHMARK(BM_EventRelayFramed)->Arg(2)->Arg(16)->Arg(128);

// An avatar position relayed to every other logged-in client.
template <class Connection>
void avatarRelay(benchmark::State& state)
{
    using Bench = SessionBench<Connection>;
    Bench bench(static_cast<int>(state.range(0)));
    auto& sender = bench.client(0);
    // The body holds six floats and no tokens, so no defining packet has to come first.
    std::vector<uint8_t> packet = Bench::build(sender, tPacketType::AvPosU, [](CPacketWriter& w) {
        const float vectors[6] = {1, 2, 3, 0, 1, 0};
        w.writeFloats(vectors, 6);
    });
    for (auto _ : state)
        bench.handle(sender, packet);
    // Only packets handled are counted here, since each one goes to every other client and not to
    // all of them.
    state.SetItemsProcessed(state.iterations());
}
void BM_AvatarRelay(benchmark::State& state) { avatarRelay<CountingConnection>(state); }
void BM_AvatarRelayFramed(benchmark::State& state) { avatarRelay<FramingConnection>(state); }
BENCHMARK(BM_AvatarRelay)->Arg(2)->Arg(16)->Arg(128);
BENCHMARK(BM_AvatarRelayFramed)->Arg(2)->Arg(16)->Arg(128);
} // namespace

BENCHMARK_MAIN();
