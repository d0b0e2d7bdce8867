// The pace of retries and of their log lines during a run of failures.

#include "core/CFailureRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Clock = CFailureRun::Clock;

TEST(FailureRunTest, DelayDoublesUpToTheLongestAndShrinksOnlyWhenReset)
{
    CFailureRun run(500ms, 2000ms, 30s);
    const Clock::time_point t0;
    EXPECT_EQ(500ms, run.delay());
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 4; ++i)
    {
        run.failed(t0);
        delays.push_back(run.delay());
    }
    EXPECT_EQ((std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 2000ms, 2000ms}), delays);
    // A run that ends keeps its pace: what fails again right away is not tried at full speed.
    EXPECT_EQ(4u, run.ended());
    EXPECT_EQ(2000ms, run.delay());
    run.resetDelay();
    EXPECT_EQ(500ms, run.delay());
}

TEST(FailureRunTest, ReportsTheFirstFailureThenOnePerIntervalAndStartsAfreshAfterTheEnd)
{
    CFailureRun run(500ms, 30s, 30s);
    const Clock::time_point t0;
    struct Step
    {
        std::chrono::seconds at;
        bool reported;
    };
    for (const Step& step : {Step{0s, true}, Step{1s, false}, Step{29s, false}, Step{30s, true}, Step{31s, false},
                             Step{60s, true}})
        EXPECT_EQ(step.reported, run.failed(t0 + step.at)) << step.at.count() << " s";
    EXPECT_TRUE(run.running());
    EXPECT_EQ(6u, run.ended());
    EXPECT_FALSE(run.running());
    EXPECT_EQ(0u, run.ended());
    // A new run reports its first failure at once.
    EXPECT_TRUE(run.failed(t0 + 61s));
    EXPECT_EQ(1u, run.attempts());
}

}  // namespace

namespace
{

using namespace std::chrono_literals;

// The reactor's and the acceptor's use: no interval, so one line per episode, and another error
// within the episode is a line of its own.
TEST(FailureRunTest, WithoutIntervalReportsOncePerEpisodeAndEachChangeOfError)
{
    CFailureRun run;
    const CFailureRun::Clock::time_point t0;
    struct Step
    {
        int error;
        bool reported;
    };
    for (const Step& step : {Step{EMFILE, true}, Step{EMFILE, false}, Step{ENOBUFS, true}, Step{ENOBUFS, false},
                             Step{EMFILE, true}})
        EXPECT_EQ(step.reported, run.failed(t0 + 1h, step.error)) << step.error;
    EXPECT_EQ(0ms, run.delay());
    run.ended();
    EXPECT_TRUE(run.failed(t0 + 2h, EMFILE));
}

}  // namespace
