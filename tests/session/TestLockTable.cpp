/*
 * Unit tests for CLockTable, driven only through its public calls: acquire takes a node for a
 * client in weak or strong mode, release and releaseAll give locks up, findOwner reports the
 * holder, and Iterator walks the held nodes. Three helpers turn the out-parameter calls into plain
 * values that EXPECT_EQ can compare. Together the tests fix the takeover rule (any request wins a
 * weak lock, only the holder gets a strong one), the use of client 0 as the owner of a free node,
 * and that releaseAll both hands over and forgets a client's set.
 */
#include "session/CLockTable.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{
// The two ids are in reverse numeric order so the iterator test can show that clients are walked
// by id, B (3) before A (7), not by the order in which they first locked.
constexpr std::uint32_t A = 7;
constexpr std::uint32_t B = 3;

std::uint32_t ownerOf(const CLockTable& table, const std::string& node)
{
    // Preset to 99, an id no test uses; findOwner writes 0 for a free or never-locked node, as
    // FindOwnerTellsNeverLockedFromFree checks, so the bool result can be ignored here.
    std::uint32_t owner = 99;
    table.findOwner(node, owner);
    return owner;
}

// The nodes a client holds, as releaseAll hands them over (and so forgets the client).
CLockTable::NodeSet takeNodes(CLockTable& table, std::uint32_t client)
{
    std::unique_ptr<CLockTable::NodeSet> nodes;
    table.releaseAll(client, nodes);
    // releaseAll leaves the pointer null for a client it does not know, so an unknown client reads
    // as an empty set, the same as a known client whose locks are all gone.
    return nodes ? *nodes : CLockTable::NodeSet{};
}

std::vector<std::pair<std::uint32_t, std::string>> walk(const CLockTable& table)
{
    std::vector<std::pair<std::uint32_t, std::string>> pairs;
    CLockTable::Iterator it(table);
    // first() is false when no client holds any node; otherwise next() runs after each pair and
    // sets atEnd only once the last pair is recorded, so the loop keeps the final pair before
    // stopping. The moved flag is not used here.
    if (!it.first())
        return pairs;
    bool moved = false;
    bool atEnd = false;
    while (!atEnd)
    {
        pairs.emplace_back(it.clientId(), it.nodeName());
        it.next(moved, atEnd);
    }
    return pairs;
}
}  // namespace

TEST(LockTable, WeakLockIsTakenOverByARequestInEitherMode)
{
    // Each mode gets a fresh table, since takeNodes below forgets both clients.
    for (const bool strongTakeOver : {false, true})
    {
        CLockTable table;
        ASSERT_TRUE(table.acquire("door", A, false));
        EXPECT_TRUE(table.acquire("door", B, strongTakeOver));
        EXPECT_EQ(ownerOf(table, "door"), B);
        // The node moved from A's set to B's.
        EXPECT_TRUE(takeNodes(table, A).empty());
        EXPECT_EQ(takeNodes(table, B), CLockTable::NodeSet{"door"});
    }
}

TEST(LockTable, StrongLockRefusesOthersAndGrantsItsHolder)
{
    CLockTable table;
    ASSERT_TRUE(table.acquire("door", A, true));
    EXPECT_FALSE(table.acquire("door", B, false));
    EXPECT_FALSE(table.acquire("door", B, true));
    // The holder's own requests succeed in either mode and leave it the owner.
    EXPECT_TRUE(table.acquire("door", A, false));
    EXPECT_TRUE(table.acquire("door", A, true));
    EXPECT_EQ(ownerOf(table, "door"), A);
    EXPECT_TRUE(takeNodes(table, B).empty());
}

TEST(LockTable, RepeatedRequestKeepsTheModeTheLockWasTakenIn)
{
    CLockTable table;
    ASSERT_TRUE(table.acquire("door", A, false));
    // The repeat returns true but does not make the lock strong, which is why B's strong request
    // on the next line still wins.
    EXPECT_TRUE(table.acquire("door", A, true));  // still weak
    EXPECT_TRUE(table.acquire("door", B, true));
    EXPECT_EQ(ownerOf(table, "door"), B);
    // B took it strong: A cannot win it back.
    EXPECT_FALSE(table.acquire("door", A, false));
}

TEST(LockTable, ReleaseOnlyByTheHolderAndOnlyOnce)
{
    CLockTable table;
    ASSERT_TRUE(table.acquire("door", A, true));
    EXPECT_FALSE(table.release("door", B));
    EXPECT_EQ(ownerOf(table, "door"), A);
    // A node nobody ever locked cannot be released either.
    EXPECT_FALSE(table.release("window", A));

    EXPECT_TRUE(table.release("door", A));
    EXPECT_FALSE(table.release("door", A));
    // After its release the node is free, so B gets it even though A had held it strong.
    EXPECT_TRUE(table.acquire("door", B, false));  // free again, whatever the old mode
}

TEST(LockTable, ClientIdZeroNeitherLocksNorReleases)
{
    // 0 is the owner of a free node: it must not be able to take or give up a lock.
    CLockTable table;
    EXPECT_FALSE(table.acquire("door", 0, true));
    std::uint32_t owner = 99;
    EXPECT_FALSE(table.findOwner("door", owner));

    // Locking and releasing leaves window known but free, that is owned by 0; client 0 must still
    // be refused.
    table.acquire("window", A, false);
    table.release("window", A);
    EXPECT_FALSE(table.acquire("window", 0, false));
    EXPECT_FALSE(table.release("window", 0));
    // No client, 0 included, ends up holding a node.
    EXPECT_TRUE(walk(table).empty());
}

TEST(LockTable, FindOwnerTellsNeverLockedFromFree)
{
    CLockTable table;
    std::uint32_t owner = 99;
    EXPECT_FALSE(table.findOwner("door", owner));
    // A never-locked node gives false and still writes 0 to owner.
    EXPECT_EQ(owner, 0u);

    table.acquire("door", A, false);
    table.acquire("window", A, true);
    EXPECT_TRUE(table.findOwner("door", owner));
    EXPECT_EQ(owner, A);

    table.release("door", A);
    // A node that was locked and then released gives true with owner 0, unlike a never-locked one.
    EXPECT_TRUE(table.findOwner("door", owner));
    EXPECT_EQ(owner, 0u);

    std::unique_ptr<CLockTable::NodeSet> nodes;
    table.releaseAll(A, nodes);
    EXPECT_TRUE(table.findOwner("window", owner));
    EXPECT_EQ(owner, 0u);
}

TEST(LockTable, ReleaseAllHandsOverTheSetAndForgetsTheClient)
{
    CLockTable table;
    table.acquire("b-node", A, true);
    table.acquire("a-node", A, false);
    table.acquire("other", B, false);

    // The holder starts with a stale set so the check below shows releaseAll's result carries none
    // of it.
    auto holder = std::make_unique<CLockTable::NodeSet>(CLockTable::NodeSet{"stale"});
    table.releaseAll(A, holder);
    ASSERT_TRUE(holder);
    // Both of A's nodes come back, the strong one and the weak one, while B's lock stays.
    EXPECT_EQ(*holder, (CLockTable::NodeSet{"a-node", "b-node"}));
    EXPECT_EQ(ownerOf(table, "other"), B);

    // The client is forgotten: a second call hands over nothing and clears the holder.
    table.releaseAll(A, holder);
    EXPECT_FALSE(holder);
}

TEST(LockTable, ReleaseAllOfClientWithoutOrWithReleasedLocks)
{
    CLockTable table;
    std::unique_ptr<CLockTable::NodeSet> holder;
    table.releaseAll(A, holder);
    // A client that never locked is unknown, so the holder stays null.
    EXPECT_FALSE(holder);

    table.acquire("door", A, false);
    table.release("door", A);
    table.releaseAll(A, holder);
    // Once A has locked anything it is known, so even with no locks left it gets an empty set
    // rather than null.
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->empty());
}

TEST(LockTable, ReleasedByTakeOverDoesNotReleaseTheNewHolder)
{
    // A's weak lock went to B; A leaving must not free B's lock.
    CLockTable table;
    table.acquire("door", A, false);
    table.acquire("door", B, false);
    std::unique_ptr<CLockTable::NodeSet> holder;
    table.releaseAll(A, holder);
    // The takeover moved door into B's set, so releasing A's set does not touch it.
    EXPECT_EQ(ownerOf(table, "door"), B);
}

TEST(LockTable, IteratorWalksClientsAndNodesInOrderSkippingEmptySets)
{
    CLockTable table;
    EXPECT_TRUE(walk(table).empty());

    table.acquire("z", A, false);
    table.acquire("a", A, false);
    table.acquire("Q", B, false);
    table.acquire("gone", 5, false);
    table.release("gone", 5);  // client 5 keeps an empty set

    // Clients come in id order (B = 3, then A = 7) and each client's nodes in name order, so
    // uppercase Q first and a before z; client 5's empty set yields nothing.
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {B, "Q"}, {A, "a"}, {A, "z"}};
    EXPECT_EQ(walk(table), expected);

    CLockTable::Iterator it(table);
    ASSERT_TRUE(it.first());
    bool moved = false;
    bool atEnd = false;
    it.next(moved, atEnd);  // B -> A (client 5 skipped)
    EXPECT_TRUE(moved);
    EXPECT_FALSE(atEnd);
    it.next(moved, atEnd);  // within A
    EXPECT_FALSE(moved);
    EXPECT_FALSE(atEnd);
    it.next(moved, atEnd);
    EXPECT_TRUE(atEnd);
    EXPECT_FALSE(moved);  // there is no other client to have moved to
}

TEST(LockTable, IteratorOnTableWithOnlyEmptySetsFindsNothing)
{
    CLockTable table;
    table.acquire("door", A, false);
    table.release("door", A);
    CLockTable::Iterator it(table);
    // first() skips empty sets, so a table whose only client has none left finds nothing to walk.
    EXPECT_FALSE(it.first());
}
