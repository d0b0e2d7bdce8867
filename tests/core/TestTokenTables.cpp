#include "core/CInputAssocs.h"
#include "core/COutputAssocs.h"
#include "core/CPacketReader.h"
#include "core/CPacketWriter.h"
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

// The bound counts the names bound now: a peer that repeats its definitions, or rebinds a small
// cache of ids to ever new names, never meets it however long it runs; one that holds too much at
// once does.
TEST_F(Tables, InputTableChargesTheNamesHeldNow)
{
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    // Names of one length, so that the bound takes a whole number of them.
    const auto name = [](size_t i) {
        std::string text = "n" + std::to_string(i);
        return text + std::string(5000 - text.size(), '.');
    };
    const size_t cost = 5000 + CInputAssocs::kBindingCost;

    for (int i = 0; i < 100000; ++i)
        input->add(name(0), 1);  // the same binding again: free
    EXPECT_EQ(input->heldBytes(), cost);
    for (size_t i = 1; i <= 2000; ++i)
    {
        input->add(name(i), 2);  // a rebinding gives back what the id held
        input->releaseReplaced();
    }
    EXPECT_EQ(input->heldBytes(), 2 * cost);
    EXPECT_EQ(tokens->getTokenCount(), 2u);  // the names let go left the dictionary

    // At once: as many names as the bound holds, and not one more.
    const size_t fitting = CInputAssocs::kMaxHeldBytes / cost;
    for (size_t i = 3; i <= fitting; ++i)
        input->add(name(10000 + i), static_cast<uint32_t>(i));
    EXPECT_EQ(input->heldBytes(), fitting * cost);
    const uint32_t before = tokens->getTokenCount();
    expectThrowsZero([&] { input->add(name(99999), static_cast<uint32_t>(fitting + 1)); });
    EXPECT_EQ(input->lookup(static_cast<uint32_t>(fitting + 1)), nullptr);
    EXPECT_EQ(tokens->getTokenCount(), before);
    // A longer name in place of a bound one passes the bound too; one of the same length fits.
    const std::string longer = name(99999) + std::string(CInputAssocs::kMaxHeldBytes - fitting * cost + 1, 'x');
    expectThrowsZero([&] { input->add(longer, 1); });
    EXPECT_EQ(input->lookup(1)->getName(), name(0));
    input->add(name(99999), 1);
    EXPECT_EQ(input->heldBytes(), fitting * cost);
}

// A connection's output table asked for ever new names: the names only it holds are let go and
// their ids given again with a fresh definition. A peer that reads every packet in order still
// resolves every reference to the name written, and its own table stays small too.
TEST_F(Tables, ReclaimingOutputTableStaysBoundedAndReadable)
{
    CRefPtr<COutputAssocs> output(new COutputAssocs(tokens.get(), tOutputIdPolicy::Reclaim));
    CRefPtr<CTokenList> peerTokens(new CTokenList);
    CRefPtr<CInputAssocs> peer(new CInputAssocs(peerTokens.get()));
    // Names that something else holds keep their ids: the reclaim would free nothing there.
    std::vector<CRefPtr<CToken>> held;
    for (int i = 0; i < 50; ++i)
        held.emplace_back(tokens->getOrCreate("held" + std::to_string(i)));
    std::map<std::string, uint32_t> heldIds;

    const std::string padding(60, 'p');
    size_t largestHeld = 0;
    for (int i = 0; i < 60000; ++i)
    {
        // One packet: a new name, then a name held elsewhere, as a state reply for a new node
        // followed by a field name the session keeps.
        CPacketWriter writer(tPacketType::StreamStateReply, output.get(), false);
        const std::string fresh = "node" + std::to_string(i) + padding;
        CToken* kept = held[static_cast<size_t>(i) % held.size()].get();
        writer.writeToken(fresh);
        writer.writeToken(kept);
        std::vector<uint8_t> bytes(writer.getData(), writer.getData() + writer.getSize());
        CPacketReader reader(bytes, peer.get());
        reader.readU8();
        ASSERT_EQ(reader.readToken()->getName(), fresh) << "packet " << i;
        ASSERT_EQ(reader.readToken()->getName(), kept->getName()) << "packet " << i;
        peer->releaseReplaced();

        const uint32_t keptId = output->getId(kept);
        const auto [it, first] = heldIds.emplace(kept->getName(), keptId);
        ASSERT_EQ(it->second, keptId) << "a name held elsewhere keeps its id";
        largestHeld = std::max(largestHeld, output->heldBytes());
    }
    EXPECT_LE(largestHeld, COutputAssocs::kReclaimAfterBytes + 200);
    EXPECT_LT(tokens->getTokenCount(), 20000u);
    EXPECT_LT(output->slotCount(), 40000u);
    EXPECT_LT(peer->heldBytes(), 2 * COutputAssocs::kReclaimAfterBytes);
    EXPECT_LT(output->nextId(), 20000u) << "ids are given again";
}

// The session-wide table lists its names in the order they entered the dictionary, also when a
// later name took a lower index that an earlier name had freed.
TEST_F(Tables, SessionWideNamesWalkInCreationOrder)
{
    CRefPtr<COutputAssocs> sessionWide(new COutputAssocs(tokens.get()));
    CRefPtr<CInputAssocs> input(new CInputAssocs(tokens.get()));
    input->add("gone", 1);
    CToken* mid = input->add("Mid", 2);
    sessionWide->assignId(mid);
    sessionWide->assignId(sessionWide->getOrCreateToken("v_evt"));
    input->add("Mid", 1);  // "gone" leaves the dictionary and frees index 1
    input->releaseReplaced();
    CToken* late = sessionWide->getOrCreateToken("Late");
    ASSERT_EQ(late->getIndex(), 1u);
    sessionWide->assignId(late);

    std::vector<std::pair<std::string, uint32_t>> walked;
    uint64_t cursor = 0;
    for (const COutputAssocs::Entry* e = sessionWide->nextBySerial(0); e; e = sessionWide->nextBySerial(cursor))
    {
        walked.emplace_back(e->mToken->getName(), e->mId);
        cursor = e->mToken->getSerial();
        // A name given an id during the walk is met by it once.
        if (e->mToken.get() == mid)
            sessionWide->assignId(sessionWide->getOrCreateToken("Later"));
    }
    EXPECT_EQ(walked, (std::vector<std::pair<std::string, uint32_t>>{
                          {"Mid", 1}, {"v_evt", 2}, {"Late", 3}, {"Later", 4}}));
    EXPECT_EQ(sessionWide->lastId(), 4u);
    CRefPtr<COutputAssocs> reclaiming(new COutputAssocs(tokens.get(), tOutputIdPolicy::Reclaim));
    reclaiming->assignId(mid);
    EXPECT_EQ(reclaiming->nextBySerial(0), nullptr);
}
