#include "core/CInputAssocs.h"
#include "core/COutputAssocs.h"
#include "core/CTokenList.h"
#include "tests/core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
struct Tables : ::testing::Test
{
    CRefPtr<CTokenList> tokens{new CTokenList};

    // Creates names n1, n2, ... so that token i has index i.
    std::vector<CToken*> makeTokens(int count)
    {
        std::vector<CToken*> made;
        for (int i = 1; i <= count; ++i)
            made.push_back(tokens->getOrCreate("n" + std::to_string(i)));
        return made;
    }
};

using coretest::expectThrowsZero;
}  // namespace

TEST_F(Tables, DictionaryIndexesNamesOnce)
{
    CToken* a = tokens->getOrCreate("a");
    CToken* b = tokens->getOrCreate("b");
    EXPECT_EQ(a->getIndex(), 1u);
    EXPECT_EQ(b->getIndex(), 2u);
    EXPECT_EQ(tokens->getOrCreate("a"), a);
    EXPECT_EQ(tokens->getTokenCount(), 2u);
    EXPECT_EQ(tokens->findByIndex(2), b);
    EXPECT_EQ(tokens->findByIndex(0), nullptr);
    EXPECT_EQ(tokens->findByIndex(3), nullptr);
    EXPECT_EQ(tokens->findByName("c"), nullptr);
    EXPECT_EQ(tokens->getTokenCount(), 2u);
}

TEST_F(Tables, OutputIdsArePerTableAndStable)
{
    CToken* t = tokens->getOrCreate("t");
    CToken* u = tokens->getOrCreate("u");
    CRefPtr<COutputAssocs> first(new COutputAssocs(tokens.get()));
    CRefPtr<COutputAssocs> second(new COutputAssocs(tokens.get()));

    EXPECT_EQ(first->getId(t), 0u);
    EXPECT_EQ(first->getId(u), 0u);
    EXPECT_EQ(first->assignId(t), 1u);
    EXPECT_EQ(first->assignId(u), 2u);
    EXPECT_EQ(first->assignId(t), 1u);
    EXPECT_EQ(first->getId(u), 2u);

    EXPECT_EQ(second->getId(t), 0u);
    EXPECT_EQ(second->assignId(u), 1u);
    EXPECT_EQ(second->assignId(t), 2u);
    EXPECT_EQ(first->getOrCreateToken("t"), t);
}

TEST_F(Tables, IteratorWalksByTokenIndex)
{
    const std::vector<CToken*> t = makeTokens(6);
    CRefPtr<COutputAssocs> table(new COutputAssocs(tokens.get()));
    EXPECT_FALSE(table->begin() != table->end());
    expectThrowsZero([&] { table->end().next(); });

    table->assignId(t[4]);  // index 5 gets id 1
    table->assignId(t[1]);  // index 2 gets id 2

    std::vector<std::pair<uint32_t, uint32_t>> walked;  // (index, id)
    for (auto it = table->begin(); it != table->end(); it.next())
        walked.emplace_back(it.current().mToken->getIndex(), it.current().mId);
    EXPECT_EQ(walked, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}, {5, 1}}));

    auto it = table->end();
    expectThrowsZero([&] { it.next(); });
}

TEST_F(Tables, InputTableBindsWhatThePeerSaidLast)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    CToken* a = input->add("a", 3);
    EXPECT_EQ(input->size(), 4u);
    EXPECT_EQ(input->lookup(3), a);
    EXPECT_EQ(input->lookup(2), nullptr);
    EXPECT_EQ(input->lookup(4), nullptr);
    EXPECT_EQ(input->lookup(0), nullptr);

    CToken* b = input->add("b", 3);
    EXPECT_EQ(input->lookup(3), b);
    EXPECT_EQ(tokens->findByName("a"), a);

    // Two connections naming the same name share its token.
    CRefPtr<CInputAssocs> other(new CInputAssocs(tokens.get()));
    EXPECT_EQ(other->add("a", 1), a);
}

TEST_F(Tables, InputTableRefusesIdZeroAndIdsAboveTheBound)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    expectThrowsZero([&] { input->add("a", 0); });
    expectThrowsZero([&] { input->add("a", CInputAssocs::kMaxId + 1); });
    expectThrowsZero([&] { input->add("a", 0xFFFFFFFFu); });
    EXPECT_EQ(input->size(), 0u);
    EXPECT_EQ(tokens->getTokenCount(), 0u);

    EXPECT_NE(input->add("a", CInputAssocs::kMaxId), nullptr);
    EXPECT_EQ(input->size(), CInputAssocs::kMaxId + 1);
}
