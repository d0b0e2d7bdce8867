// A newcomer to a scene whose names take megabytes to tell, reading slowly: it is told the whole
// scene as its socket drains, and what is relayed to it afterwards waits behind that.

#include "tests/e2e/CServerTest.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

class LargeSceneTest : public CServerTest
{
protected:
    // Session-wide names of 40 bytes: one transient event each, sent a thousand to a write, the
    // relays read back as they come. The client names its nodes with a cache of 16 ids, as a
    // client that holds no more than that at once.
    static void makeNames(CTestClient& client, int count)
    {
        for (int first = 0; first < count; first += 1000)
        {
            CTestBytes frames;
            for (int i = first; i < first + 1000 && i < count; ++i)
            {
                const CTestBytes frame = client.nextFrame(
                    client.packet('e').u8(0).varU32(static_cast<std::uint32_t>(i % 16 + 2)).str(name(i)).u8(0).varU32(1)
                        .str("evt_x").value(CTestValue::sfBool(true)).bytes());
                frames.insert(frames.end(), frame.begin(), frame.end());
            }
            client.sendRaw(frames);
            for (int i = first; i < first + 1000 && i < count; ++i)
                ASSERT_EQ(name(i), client.waitForPacket('e').node);
        }
    }

    static constexpr int kSceneNames = 150000;

    // Anna, who names kSceneNames nodes, and then a newcomer whose receive buffer takes only
    // 16 KB: the scene it is told waits at the server.
    void sceneAndANewcomer()
    {
        mAnna = loggedIn("anna");
        makeNames(*mAnna, kSceneNames);
        ASSERT_FALSE(HasFatalFailure());
        mLate.connect("127.0.0.1", server().port());
        mLate.socket().setReceiveBufferSize(16 * 1024);
        mLate.hello();
        ASSERT_TRUE(mLate.login("late", "late"));
    }

    std::unique_ptr<CTestClient> mAnna;
    CTestClient mLate;

    static std::string name(int i)
    {
        char text[48];
        std::snprintf(text, sizeof text, "Scene/Building_%06d/Transform/Geometry", i);
        return text;
    }
};

// About 6.5 MB of Tokens: more than the kernel buffers of a loopback socket take, and past the
// server's bound on output that a reader leaves unsent. The newcomer reads nothing for two
// seconds after its login, through a small receive buffer. Needs the connection to ask for the
// login burst as its socket drains; until it does, the newcomer is cut off as a slow reader.
TEST_F(LargeSceneTest, NewcomerThatReadsLateLearnsEveryNameThenHearsChat)
{
    const int names = kSceneNames;
    sceneAndANewcomer();
    ASSERT_FALSE(HasFatalFailure());
    mAnna->sendChat("welcome");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Then it reads as a client with room does: through 16 KB, loopback TCP waits for its
    // persist timer between windows and would take most of a minute for the scene.
    mLate.socket().setReceiveBufferSize(4 << 20);

    EXPECT_EQ('J', mLate.expectPacket('J').type);
    std::size_t listed = 0;
    while (listed < static_cast<std::size_t>(names) + 1)
    {
        const CTestPacket tokens = mLate.expectPacket('T', std::chrono::seconds(10));
        listed += tokens.nodes.size();
    }
    EXPECT_EQ(static_cast<std::size_t>(names) + 1, mLate.tokenIds().sessionWide.size());
    CTestPacketReader chat = mLate.expectPacket('C').body();
    chat.u32();
    chat.u8();
    EXPECT_EQ("welcome", chat.str());
    EXPECT_FALSE(mLate.isClosedByServer());
    for (const std::string& text : server().logTexts())
        EXPECT_EQ(std::string::npos, text.find("does not read")) << text;
}

// Others log in and leave, one after the other, while a newcomer is still being told the scene
// and reads nothing: their joins and leaves wait behind the scene, and it gets every one, in
// order, when it reads again.
TEST_F(LargeSceneTest, NewcomerThatReadsLateGetsEveryJoinAndLeaveBehindTheScene)
{
    const int names = kSceneNames;
    sceneAndANewcomer();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(1, mAnna->waitForPacket('J').body().u8());  // late joined
    const int visitors = 20;
    for (int i = 0; i < visitors; ++i)
    {
        auto visitor = loggedIn("visitor" + std::to_string(i));
        visitor->sendQuit();
        // Anna, who keeps up, hears the join and then the leave before the next one comes.
        for (int action = 1; action <= 2; ++action)
            EXPECT_EQ(action, mAnna->waitForPacket('J').body().u8()) << "visitor " << i;
    }
    mAnna->sendChat("the end");
    mLate.socket().setReceiveBufferSize(4 << 20);

    EXPECT_EQ('J', mLate.expectPacket('J').type);  // anna, present before
    std::size_t listed = 0;
    std::optional<CTestPacket> packet;
    while ((packet = mLate.readPacket(std::chrono::seconds(10))) && packet->type == 'T')
        listed += packet->nodes.size();
    EXPECT_EQ(static_cast<std::size_t>(names) + 1, listed);
    for (int i = 0; i < visitors; ++i)
    {
        ASSERT_TRUE(packet && packet->type == 'J') << "visitor " << i;
        CTestPacketReader join = packet->body();
        EXPECT_EQ(1, join.u8());
        const std::uint32_t id = join.u32();
        EXPECT_EQ("visitor" + std::to_string(i), join.str());
        packet = mLate.readPacket();
        ASSERT_TRUE(packet && packet->type == 'J') << "visitor " << i;
        CTestPacketReader leave = packet->body();
        EXPECT_EQ(2, leave.u8());
        EXPECT_EQ(id, leave.u32());
        packet = mLate.readPacket();
    }
    ASSERT_TRUE(packet && packet->type == 'C');
    CTestPacketReader chat = packet->body();
    chat.u32();
    chat.u8();
    EXPECT_EQ("the end", chat.str());
    for (const std::string& text : server().logTexts())
        EXPECT_EQ(std::string::npos, text.find("does not read")) << text;
}

// A client that leaves while its login burst is still being sent: what was queued before the
// leave, the Quit packet above all, reaches it behind what it already has, and the rest of the
// burst is dropped. The client sends its login and its Quit (or a packet of no known type) in
// one write, so the server reads the leave in the pass that starts the burst (about 900 KB of
// Tokens, given out a few frames at a time as the socket drains).
struct CLeaveCase
{
    const char* name;
    CTestClient::Mode mode;
    bool broken;  // a packet of no known type instead of a Quit
};

class LeaveDuringBurstTest : public LargeSceneTest, public ::testing::WithParamInterface<CLeaveCase>
{
};

TEST_P(LeaveDuringBurstTest, GetsItsQuitBehindWhatItHas)
{
    const CLeaveCase& leave = GetParam();
    auto anna = loggedIn("anna");
    const int names = 20000;
    makeNames(*anna, names);
    ASSERT_FALSE(HasFatalFailure());

    CTestClient late(leave.mode);
    late.connect("127.0.0.1", server().port());
    late.hello();
    late.sendTogether({late.packet('l').str("late").str("late").str("").vec3({}).vec3({}).bytes(),
                       leave.broken ? late.packet('Z').u8(0).bytes() : late.packet('q').u8(0).bytes()});
    CTestPacketReader access = late.expectPacket('A').body();
    ASSERT_EQ(0, access.u8());

    // Whole packets of the burst in order, then the Quit with its reason, then the end.
    EXPECT_EQ('J', late.expectPacket('J').type);
    std::size_t listed = 0;
    for (;;)
    {
        const std::optional<CTestPacket> packet = late.readPacket();
        ASSERT_TRUE(packet) << "no Quit after " << listed << " names";
        if (packet->type == 'T')
        {
            listed += packet->nodes.size();
            continue;
        }
        ASSERT_EQ('q', packet->type);
        CTestPacketReader quit = packet->body();
        EXPECT_EQ(leave.broken ? 1 : 0, quit.u8());  // a protocol error, or a graceful quit
        break;
    }
    EXPECT_LT(listed, static_cast<std::size_t>(names) + 1);  // cut short
    EXPECT_TRUE(late.expectClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, LeaveDuringBurstTest,
    ::testing::Values(CLeaveCase{"NativeQuits", CTestClient::Mode::Native, false},
                      CLeaveCase{"NativeBreaksTheProtocol", CTestClient::Mode::Native, true},
                      CLeaveCase{"TunnelQuits", CTestClient::Mode::HttpPost, false},
                      CLeaveCase{"TunnelBreaksTheProtocol", CTestClient::Mode::HttpChunked, true}),
    [](const ::testing::TestParamInfo<CLeaveCase>& param) { return std::string(param.param.name); });

}  // namespace
