#include "transport/CConnectionLimits.h"
#include "transport/CDeadlineQueue.h"
#include "transport/CTokenBucket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TokenBucketTest, GivesTheBurstAtOnceThenOneTokenPerIntervalAndReportsEachEpisodeOnce)
{
    const Clock::time_point t0 = Clock::now();
    CTokenBucket bucket(10, 3, t0);  // a token every 100 ms, three at most
    int handed = 0;
    while (bucket.ready(t0))
    {
        bucket.spend();
        ++handed;
    }
    EXPECT_EQ(3, handed);
    EXPECT_TRUE(bucket.beginsEpisode());
    EXPECT_FALSE(bucket.beginsEpisode());  // the same episode
    const Clock::time_point next = bucket.nextToken(t0);
    EXPECT_GE(next - t0, milliseconds(100));
    EXPECT_LT(next - t0, milliseconds(101));
    EXPECT_FALSE(bucket.ready(next - milliseconds(1)));
    EXPECT_TRUE(bucket.ready(next));
    bucket.spend();
    EXPECT_FALSE(bucket.ready(next));
    EXPECT_FALSE(bucket.beginsEpisode());  // still the same: it never filled up

    // Quiet long enough to fill up: a later refusal is a new episode; the bucket holds no more
    // than its burst however long the client was quiet.
    const Clock::time_point later = next + std::chrono::seconds(60);
    handed = 0;
    while (bucket.ready(later))
    {
        bucket.spend();
        ++handed;
    }
    EXPECT_EQ(3, handed);
    EXPECT_TRUE(bucket.beginsEpisode());
}

TEST(TokenBucketTest, ZeroRateIsOffAndZeroBurstIsOneSecondsWorth)
{
    const Clock::time_point t0 = Clock::now();
    CTokenBucket off(0, 0, t0);
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_TRUE(off.ready(t0));
        off.spend();
    }
    CTokenBucket second(5, 0, t0);
    int handed = 0;
    while (second.ready(t0))
    {
        second.spend();
        ++handed;
    }
    EXPECT_EQ(5, handed);
}

TEST(DeadlineQueueTest, HandsOutDueOwnersInOrderAndSkipsCancelledOnes)
{
    int a = 0, b = 0, c = 0, d = 0;
    CDeadlineQueue<int> queue;
    const Clock::time_point t0 = Clock::now();
    const auto ta = queue.add(&a, t0 + milliseconds(10));
    const auto tb = queue.add(&b, t0 + milliseconds(20));
    queue.add(&c, t0 + milliseconds(20));
    queue.add(&d, t0 + milliseconds(30));
    EXPECT_NE(0u, ta);

    queue.cancel(tb);  // in the middle: skipped when it comes due
    EXPECT_EQ(t0 + milliseconds(10), queue.next());
    queue.cancel(ta);  // at the front: gone at once, with the cancelled one behind it
    EXPECT_EQ(t0 + milliseconds(20), queue.next());
    EXPECT_EQ(2u, queue.size());

    EXPECT_EQ(nullptr, queue.takeDue(t0 + milliseconds(19)));
    std::vector<int*> due;
    while (int* owner = queue.takeDue(t0 + milliseconds(25)))
        due.push_back(owner);
    EXPECT_EQ(std::vector<int*>{&c}, due);
    queue.cancel(ta);  // taken or cancelled already: nothing
    queue.cancel(0);
    EXPECT_EQ(&d, queue.takeDue(t0 + milliseconds(30)));
    EXPECT_FALSE(queue.next());
    EXPECT_EQ(0u, queue.size());
}

class Client final : public CConnectionLimits::IClient
{
public:
    void onHelloTimeout() override { mEvents.push_back("hello"); }
    void onLoginTimeout() override { mEvents.push_back("login"); }
    void onTokensBack() override { mEvents.push_back("tokens"); }
    std::vector<std::string> mEvents;
};

TEST(ConnectionLimitsTest, CountsConnectionsPerAddressWhileTheyLast)
{
    CNetworkReactor reactor;
    CConnectionLimits::Settings settings;
    settings.mConnectionsPerAddress = 2;
    CConnectionLimits limits(reactor, settings);
    Client client;
    {
        CConnectionLimits::CMember first;
        CConnectionLimits::CMember second;
        first.join(limits, client, "10.0.0.1");
        EXPECT_TRUE(limits.admits("10.0.0.1"));
        second.join(limits, client, "10.0.0.1");
        EXPECT_FALSE(limits.admits("10.0.0.1"));
        EXPECT_FALSE(limits.admits("10.0.0.1"));
        EXPECT_TRUE(limits.admits("10.0.0.2"));
        EXPECT_EQ(2u, limits.connectionsFrom("10.0.0.1"));
    }
    EXPECT_EQ(0u, limits.connectionsFrom("10.0.0.1"));
    EXPECT_TRUE(limits.admits("10.0.0.1"));
}

TEST(ConnectionLimitsTest, TellsOnlyTheConnectionsThatMissedTheirTimeOut)
{
    CNetworkReactor reactor;
    CConnectionLimits::Settings settings;
    settings.mHelloTimeout = std::chrono::seconds(1);
    settings.mLoginTimeout = std::chrono::seconds(2);
    CConnectionLimits limits(reactor, settings);
    Client greeted, silent;
    CConnectionLimits::CMember greetedMember, silentMember;
    greetedMember.join(limits, greeted, "10.0.0.1");
    silentMember.join(limits, silent, "10.0.0.1");
    greetedMember.firstPacket();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (silent.mEvents.size() < 2 && Clock::now() < deadline)
        reactor.runOnce(milliseconds(100));
    EXPECT_EQ((std::vector<std::string>{"hello", "login"}), silent.mEvents);
    // The session decides whether a client is logged in; the limits tell every client that had
    // not said Hello and every client of the login deadline.
    EXPECT_EQ(std::vector<std::string>{"login"}, greeted.mEvents);
}

}  // namespace
