#include "core/CInputAssocs.h"
#include "core/COutputAssocs.h"
#include "core/CTokenList.h"
#include "tests/core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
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
    const std::vector<CToken*> t = makeTokens(300);
    CRefPtr<COutputAssocs> table(new COutputAssocs(tokens.get()));
    EXPECT_FALSE(table->begin() != table->end());
    expectThrowsZero([&] { table->end().next(); });

    table->assignId(t[249]);  // index 250 gets id 1, far beyond the others: kept apart
    table->assignId(t[4]);    // index 5 gets id 2
    table->assignId(t[1]);    // index 2 gets id 3

    std::vector<std::pair<uint32_t, uint32_t>> walked;  // (index, id)
    for (auto it = table->begin(); it != table->end(); it.next())
        walked.emplace_back(it.current().mToken->getIndex(), it.current().mId);
    EXPECT_EQ(walked, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}, {5, 2}, {250, 1}}));
    EXPECT_LT(table->slotCount(), 100u);

    auto it = table->end();
    expectThrowsZero([&] { it.next(); });
}

TEST_F(Tables, InputTableBindsWhatThePeerSaidLast)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    CToken* a = input->add("a", 3);
    EXPECT_EQ(input->size(), 1u);
    EXPECT_EQ(input->lookup(3), a);
    EXPECT_EQ(input->lookup(2), nullptr);
    EXPECT_EQ(input->lookup(4), nullptr);
    EXPECT_EQ(input->lookup(0), nullptr);

    // Two connections naming the same name share its token.
    CRefPtr<CInputAssocs> other(new CInputAssocs(tokens.get()));
    EXPECT_EQ(other->add("a", 1), a);

    CToken* b = input->add("b", 3);
    EXPECT_EQ(input->lookup(3), b);
    EXPECT_EQ(input->size(), 1u);
    EXPECT_EQ(tokens->findByName("a"), a);
}

TEST_F(Tables, InputTableRefusesIdZeroAndIdsAboveTheBound)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    expectThrowsZero([&] { input->add("a", 0); });
    expectThrowsZero([&] { input->add("a", CInputAssocs::kMaxId + 1); });
    expectThrowsZero([&] { input->add("a", 0xFFFFFFFFu); });
    EXPECT_EQ(input->size(), 0u);
    EXPECT_EQ(tokens->getTokenCount(), 0u);

    // The largest id costs one slot, not a table as long as the id.
    CToken* a = input->add("a", CInputAssocs::kMaxId);
    EXPECT_EQ(input->lookup(CInputAssocs::kMaxId), a);
    EXPECT_EQ(input->lookup(CInputAssocs::kMaxId - 1), nullptr);
    EXPECT_EQ(input->size(), 1u);
    EXPECT_LE(input->slotCount(), 2u);
}

// A name lives while some table uses it; then it leaves the dictionary and its index is reused.
TEST_F(Tables, NameLeavesTheDictionaryWithItsLastUser)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    CRefPtr<COutputAssocs> output(new COutputAssocs(tokens.get()));
    input->add("kept", 1);
    CToken* looked = input->add("looked-up", 2);
    output->assignId(looked);
    CToken* replaced = input->add("replaced", 3);
    EXPECT_EQ(replaced->getIndex(), 3u);

    // Rebinding id 3: the earlier token stays valid until the packet is done with.
    input->add("other", 3);
    EXPECT_EQ(replaced->getName(), "replaced");
    input->releaseReplaced();
    EXPECT_EQ(tokens->findByName("replaced"), nullptr);
    EXPECT_EQ(tokens->getOrCreate("fresh")->getIndex(), 3u);  // the lowest free index

    input = nullptr;
    EXPECT_EQ(tokens->findByName("kept"), nullptr);
    EXPECT_EQ(tokens->findByName("looked-up"), looked);  // the output table still gives it an id
    output = nullptr;
    EXPECT_EQ(tokens->findByName("looked-up"), nullptr);
    EXPECT_EQ(tokens->getTokenCount(), 1u);  // "fresh", which nobody took

    // A token held past its dictionary outlives it on its own.
    CRefPtr<CToken> survivor(tokens->getOrCreate("survivor"));
    tokens = nullptr;
    EXPECT_EQ(survivor->getName(), "survivor");
}

// Names come and go in random order: a live token keeps its index, no two live tokens share one
// (an output table keyed by index would give one token another's id), and indexes stay as few as
// the names alive at once.
TEST_F(Tables, IndexesOfLiveTokensStayUniqueAndFew)
{
    std::mt19937 random(5);
    std::map<std::string, CRefPtr<CToken>> held;
    size_t peak = 0;
    for (int step = 0; step < 20000; ++step)
    {
        const std::string name = "n" + std::to_string(random() % 400);
        if (random() % 2 == 0)
            held[name] = tokens->getOrCreate(name);
        else
            held.erase(name);
        peak = std::max(peak, held.size());

        if (step % 97 != 0)
            continue;
        ASSERT_EQ(tokens->getTokenCount(), held.size());
        std::set<uint32_t> indexes;
        for (const auto& [heldName, token] : held)
        {
            ASSERT_EQ(tokens->findByName(heldName), token.get());
            ASSERT_EQ(tokens->findByIndex(token->getIndex()), token.get());
            ASSERT_TRUE(indexes.insert(token->getIndex()).second) << "index " << token->getIndex() << " twice";
            ASSERT_LE(token->getIndex(), peak);
        }
    }
}

TEST_F(Tables, InputTableBoundsTheNameTextDefined)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    const std::string name(5000, 'n');
    const size_t cost = name.size() + CInputAssocs::kDefinitionCost;
    const size_t fitting = CInputAssocs::kMaxDefinedBytes / cost;
    for (size_t i = 0; i < fitting; ++i)
        input->add(name + std::to_string(i % 10), static_cast<uint32_t>(i % 100 + 1));
    // Redefinitions and rebindings count too: what the peer sends is what it costs.
    EXPECT_EQ(input->definedBytes(), fitting * (cost + 1));
    const uint32_t before = tokens->getTokenCount();
    expectThrowsZero([&] { input->add(name + "x", 1000); });
    EXPECT_EQ(input->lookup(1000), nullptr);
    EXPECT_EQ(tokens->getTokenCount(), before);
    EXPECT_EQ(tokens->findByName(name + "x"), nullptr);
}
