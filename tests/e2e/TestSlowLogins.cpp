// Credential checks that take their time (the test plug-in's Delay key), against the real server:
// they run beside the relays, and what the client sends behind its login waits for the answer.

#include "tests/e2e/CServerTest.h"
#include "tests/e2e/PlugInServer.h"

#include <chrono>
#include <thread>

namespace
{

using Ms = std::chrono::milliseconds;

class SlowLoginTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerProcess::Config config = plugInConfig();
        for (const char* user : {"bob", "carol", "slow", "slow1", "slow2", "slow3"})
            config[std::string("Zandrel.authenticator.Data.Password.") + user] = user;
        config["Zandrel.authenticator.Data.Delay.slow"] = "1000";
        for (const char* user : {"slow1", "slow2", "slow3"})
            config[std::string("Zandrel.authenticator.Data.Delay.") + user] = "300";
        mServer = plugInServer(config);
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
    }

    // Connected and past the Hello; the password is the name.
    std::unique_ptr<CTestClient> greeted()
    {
        auto client = connected();
        client->hello();
        return client;
    }
    std::unique_ptr<CTestClient> in(const std::string& user)
    {
        auto client = greeted();
        EXPECT_TRUE(client->login(user, user)) << user;
        return client;
    }
    // The Login packet alone, without waiting for the answer.
    static CTestBytes loginPacket(CTestClient& client, const std::string& user, const std::string& password)
    {
        return client.packet('l').str(user).str(password).str("").vec3({}).vec3({}).bytes();
    }
    static std::string chatText(const CTestPacket& chat)
    {
        CTestPacketReader r = chat.body();
        r.u32();
        r.u8();
        return r.str();
    }
};

TEST_F(SlowLoginTest, ChatBetweenOthersGoesOnWhileALoginIsChecked)
{
    auto bob = in("bob");
    auto carol = in("carol");
    bob->expectPacket('J');
    auto slow = greeted();
    slow->sendPacket(loginPacket(*slow, "slow", "slow"));

    carol->sendChat("meanwhile");
    // Relayed at once: bob hears carol before he hears of the newcomer, whose check takes a second.
    EXPECT_EQ("meanwhile", chatText(bob->expectPacket('C')));
    bob->expectPacket('J');
    CTestPacketReader access = slow->expectPacket('A').body();
    EXPECT_EQ(0, access.u8());
}

TEST_F(SlowLoginTest, PacketsBehindALoginWaitForItsAnswerInOrder)
{
    auto bob = in("bob");
    auto slow = greeted();
    // A wrong password, the right one and a chat line in one write: each waits for the check
    // before it, so the chat comes from a client that is logged in by then.
    CTestBytes burst;
    for (const CTestBytes& packet : {loginPacket(*slow, "slow", "wrong"), loginPacket(*slow, "slow", "slow"),
                                     slow->packet('c').u8(1).str("first words").bytes()})
    {
        const CTestBytes frame = slow->nextFrame(packet);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    slow->sendRaw(burst);

    EXPECT_EQ(1, slow->expectPacket('A', Ms(5000)).body().u8());
    EXPECT_EQ(0, slow->expectPacket('A', Ms(5000)).body().u8());
    EXPECT_EQ("first words", chatText(slow->waitForPacket('C')));
    bob->expectPacket('J');
    EXPECT_EQ("first words", chatText(bob->expectPacket('C')));
    EXPECT_TRUE(waitForBlock({"Test plug-in: checking 'slow' slowly", "Test plug-in: login of 'slow' with '' refused",
                              "Zandrel Server: Client [*], log-in as \"slow\" failed.",
                              "Zandrel Server: Refused log-in from 127.0.0.1 as \"slow\".", "--"}));
}

TEST_F(SlowLoginTest, AClientThatLeavesDuringItsCheckIsRemovedAtOnceAndItsAnswerDropped)
{
    auto bob = in("bob");
    auto slow = greeted();
    slow->sendPacket(loginPacket(*slow, "slow", "slow"));
    slow->close();
    ASSERT_TRUE(waitForBlock({"Zandrel Server: Client [*], user \"\" has been disconnected gracefully by the network layer."}));

    // A newcomer that may get the departed client's id must not get its answer.
    auto newcomer = greeted();
    ASSERT_TRUE(waitForBlock({"Test plug-in: checking 'slow' slowly", "Test plug-in: login of 'slow' with '' accepted"}));
    EXPECT_FALSE(logHasBlock({"Zandrel Server: Client [*], log-in as \"slow\" accepted."}));
    EXPECT_FALSE(newcomer->readPacket(Ms(200)));
    EXPECT_FALSE(bob->readPacket(Ms(200)));
    EXPECT_TRUE(newcomer->login("carol", "carol"));
    bob->expectPacket('J');
}

TEST_F(SlowLoginTest, ThePlugInChecksOneLoginAtATimeAndShutdownWaitsForTheCheckUnderWay)
{
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (const char* user : {"slow1", "slow2", "slow3"})
    {
        clients.push_back(greeted());
        clients.back()->sendPacket(loginPacket(*clients.back(), user, user));
    }
    for (auto& client : clients)
        EXPECT_EQ(0, client->expectPacket('A', Ms(5000)).body().u8());
    EXPECT_FALSE(logHasBlock({"Test plug-in: two checks at once"}));

    auto slow = greeted();
    slow->sendPacket(loginPacket(*slow, "slow", "slow"));
    std::this_thread::sleep_for(Ms(200));  // the check begins; the interrupt comes during it
    ASSERT_EQ(0, server().interrupt());
    EXPECT_TRUE(logHasBlock({"Test plug-in: checking 'slow' slowly", "Test plug-in: login of 'slow' with '' accepted",
                             "Test plug-in: stopped, 0 strings unreleased"}));
}

}  // namespace
