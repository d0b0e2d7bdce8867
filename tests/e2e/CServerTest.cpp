#include "tests/e2e/CServerTest.h"

#include <chrono>
#include <iostream>
#include <thread>

void CServerTest::SetUp()
{
    mServer = std::make_unique<CServerProcess>(CServerProcess::loopbackConfig());
    ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
}

void CServerTest::TearDown()
{
    // Every test ends with an orderly shutdown, also one that interrupted the server itself.
    EXPECT_EQ(0, mServer->interrupt());
    // Writing a separator clears the flag that writing it set, so two never follow each other.
    const std::vector<std::string> texts = mServer->logTexts();
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_FALSE(texts[i - 1] == "--" && texts[i] == "--") << "at log line " << i;
    if (HasFailure())
        std::cerr << "--- server log ---\n" << mServer->rawLog();
}

std::unique_ptr<CTestClient> CServerTest::connected()
{
    auto client = std::make_unique<CTestClient>();
    client->connect("127.0.0.1", mServer->port());
    return client;
}

std::unique_ptr<CTestClient> loggedInTo(CServerProcess& server, const std::string& user)
{
    auto client = std::make_unique<CTestClient>();
    client->connect("127.0.0.1", server.port());
    client->hello();
    if (!client->login(user, user))
        ADD_FAILURE() << "login of " << user << " refused";
    return client;
}

std::unique_ptr<CTestClient> CServerTest::loggedIn(const std::string& user) { return loggedInTo(*mServer, user); }

bool CServerTest::matches(const std::string& text, const std::string& pattern)
{
    // Glob with '*' only, matched greedily segment by segment.
    std::size_t t = 0;
    std::size_t p = 0;
    // star is the position of the last '*' seen and mark the text position it has absorbed up to.
    // On a mismatch the star takes one more character and matching resumes after it. For "a*c"
    // against "abxc": 'a' matches, the star is taken, and 'c' fails on 'b' and on 'x'. Each
    // failure moves the star's mark one on. Then 'c' meets 'c' and the pattern is used up: true.
    std::size_t star = std::string::npos;
    std::size_t mark = 0;
    while (t < text.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            star = p++;
            mark = t;
        }
        else if (p < pattern.size() && pattern[p] == text[t])
        {
            ++p;
            ++t;
        }
        else if (star != std::string::npos)
        {
            p = star + 1;
            t = ++mark;
        }
        else
        {
            return false;
        }
    }
    // Stars left over at the end match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool CServerTest::logHasBlock(const std::vector<std::string>& block, std::size_t from) const
{
    const std::vector<std::string> texts = mServer->logTexts();
    // A block longer than the log after `from` runs no iteration and gives false; an empty block
    // gives true whenever from is within the log.
    for (std::size_t start = from; start + block.size() <= texts.size(); ++start)
    {
        std::size_t i = 0;
        while (i < block.size() && matches(texts[start + i], block[i]))
            ++i;
        if (i == block.size())
            return true;
    }
    return false;
}

bool CServerTest::waitForBlock(const std::vector<std::string>& block)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logHasBlock(block))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
