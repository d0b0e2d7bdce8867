/*
 * Tests the state variable table with a fake storage that serves a prepared state on load and
 * records every store, and can be made to throw on either. Attaching a storage loads it once and
 * fills the table. Afterwards, both loaded variables and later-created ones report each applied
 * action to the storage. Iteration runs in byte order of node name, then field name, and the keys
 * helper collects exactly that order. Other tests cover which type and action pairs create a
 * variable, where firstOf lands, how load and store exceptions propagate, and reference counts
 * when the table is destroyed.
 */
#include "session/CStateVarTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{
// A storage that hands out prepared values and records every write.
class FakeStorage final : public CStateStorage
{
public:
    FakeStorage() : CStateStorage("Default") {}

    // Counts the call before any throw, so a test can tell a failed load from none; on success the
    // whole state is replaced by mStored.
    void loadState(StoredState& state) override
    {
        ++mLoads;
        if (mThrowOnLoad)
            throw std::runtime_error("no database session");
        state = mStored;
    }

    void storeVariable(const CStateVar* variable) override
    {
        // The write is recorded before the throw, so a failing store still counts as an attempt.
        mWrites.emplace_back(variable->getEventStreamName(), variable->getVariableName());
        if (mThrowOnStore)
            throw std::runtime_error("disk full");
    }

    StoredState mStored;
    bool mThrowOnLoad = false;
    bool mThrowOnStore = false;
    int mLoads = 0;
    std::vector<std::pair<std::string, std::string>> mWrites;
};

// On a little-endian host, 42 becomes bytes 2A 00 00 00.
CFieldValue int32Value(std::int32_t v)
{
    CFieldValue value(tDataType::SFInt32);
    value.mCount = 1;
    value.mBytes.resize(4);
    std::memcpy(value.mBytes.data(), &v, 4);  // little-endian host, as the wire
    return value;
}

CFieldValue stringValue(const std::string& s)
{
    CFieldValue value(tDataType::SFString);
    value.mCount = 1;
    value.mString = s;
    return value;
}

// Pairs come out in iteration order, so one comparison checks both content and order.
std::vector<std::pair<std::string, std::string>> keys(const CStateVarTable& table)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (auto it = table.begin(); it != table.end(); ++it)
        result.emplace_back(it.nodeName(), it.fieldName());
    return result;
}

class StateVarTableTest : public ::testing::Test
{
protected:
    // The table takes the storage by raw pointer at attach but holds its own reference, as the
    // destruction test's counts show.
    CRefPtr<FakeStorage> mStorage{new FakeStorage};
    CStateVarTable mTable;
};
}  // namespace

TEST_F(StateVarTableTest, LoadsStoredValuesInByteOrderAndSkipsThoseWithoutAClass)
{
    CFieldValue blob(tDataType::SFBlob);
    blob.mBytes = {1, 2, 3};
    mStorage->mStored["lamp"]["alpha"] = int32Value(42);
    mStorage->mStored["lamp"]["Beta"] = stringValue("on");
    mStorage->mStored["lamp"]["aBlob"] = blob;
    // A type value that no variable class handles; like the blob, it is left out of the table.
    mStorage->mStored["lamp"]["bogus"] = CFieldValue(static_cast<tDataType>(37));
    mStorage->mStored["lamp"]["zeta"] = int32Value(7);  // after the skipped ones
    mStorage->mStored["Lamp"]["alpha"] = int32Value(1);

    mTable.attachStorage(mStorage.get());

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Lamp", "alpha"}, {"lamp", "Beta"}, {"lamp", "alpha"}, {"lamp", "zeta"}};
    EXPECT_EQ(keys(mTable), expected);
    EXPECT_EQ(mStorage->mLoads, 1);
    EXPECT_TRUE(mStorage->mWrites.empty());  // loading writes nothing back

    const auto it = mTable.find("lamp", "Beta");
    ASSERT_NE(it, mTable.end());
    CStateVar* variable = it.variable();
    EXPECT_EQ(variable->getEventStreamName(), "lamp");
    EXPECT_EQ(variable->getVariableName(), "Beta");
    EXPECT_EQ(variable->getValue().mString, "on");

    // Loaded variables are owned by the table: their changes reach the storage.
    CFieldValue operand = stringValue("off");
    variable->applyAction("set", operand);
    ASSERT_EQ(mStorage->mWrites.size(), 1u);
    EXPECT_EQ(mStorage->mWrites[0], std::make_pair(std::string("lamp"), std::string("Beta")));
}

TEST_F(StateVarTableTest, EmptyStorageLeavesTableEmptyButReceivesLaterChanges)
{
    mTable.attachStorage(mStorage.get());
    EXPECT_EQ(mTable.begin(), mTable.end());

    // Arguments are action, type, node name, field name.
    CStateVar* variable = mTable.createVariable("set", tDataType::SFInt32, "door", "angle");
    ASSERT_NE(variable, nullptr);
    EXPECT_TRUE(mStorage->mWrites.empty());  // creating writes nothing
    EXPECT_EQ(mTable.find("door", "angle").variable(), variable);

    CFieldValue operand = int32Value(5);
    variable->applyAction("set", operand);
    ASSERT_EQ(mStorage->mWrites.size(), 1u);
    EXPECT_EQ(mStorage->mWrites[0], std::make_pair(std::string("door"), std::string("angle")));
}

TEST_F(StateVarTableTest, CreateVariablePicksTheClassFromTypeAndAction)
{
    // "add" is not an SFBool action: no variable and no entry...
    EXPECT_EQ(mTable.createVariable("add", tDataType::SFBool, "n", "f"), nullptr);
    EXPECT_EQ(mTable.find("n", "f"), mTable.end());
    // An unsupported type fails even with "set"; begin equal to end shows neither failed call left
    // an entry.
    EXPECT_EQ(mTable.createVariable("set", tDataType::SFBlob, "n", "f"), nullptr);
    EXPECT_EQ(mTable.begin(), mTable.end());

    // ...but a later supported action creates it.
    CStateVar* created = mTable.createVariable("toggle", tDataType::SFBool, "n", "f");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getValue().mType, tDataType::SFBool);

    // A time event that counts makes an integer variable.
    CStateVar* counter = mTable.createVariable("inc", tDataType::SFTime, "n", "clicks");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->getValue().mType, tDataType::SFInt32);
}

TEST_F(StateVarTableTest, NamesAreOpaqueByteStrings)
{
    // Empty field names are valid keys, and node names differing only in case are distinct.
    mTable.createVariable("set", tDataType::SFInt32, "node", "");
    mTable.createVariable("set", tDataType::SFInt32, "Node", "");
    mTable.createVariable("set", tDataType::SFInt32, "node", "\xE9t\xE9");  // high bytes sort last
    mTable.createVariable("set", tDataType::SFInt32, "node", "z");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Node", ""}, {"node", ""}, {"node", "z"}, {"node", "\xE9t\xE9"}};
    EXPECT_EQ(keys(mTable), expected);
    // find matches bytes exactly, so a different case finds nothing.
    EXPECT_EQ(mTable.find("NODE", ""), mTable.end());
    EXPECT_NE(mTable.find("node", ""), mTable.end());
}

// A node's variables start at firstOf and end where another node begins: a node whose name
// another one extends, and the empty field name that sorts first, are where it matters.
TEST_F(StateVarTableTest, FirstOfStartsANodesVariables)
{
    // Six entries in order: A/"", A/x, AB/"", AB/x, B/"", B/x.
    for (const char* node : {"A", "AB", "B"})
        for (const char* field : {"", "x"})
            mTable.createVariable("set", tDataType::SFInt32, node, field);

    std::vector<std::string> fields;
    // The name check is needed because after A's last field the iterator moves on to AB's entries.
    for (auto it = mTable.firstOf("A"); it != mTable.end() && it.nodeName() == "A"; ++it)
        fields.push_back(it.fieldName());
    EXPECT_EQ(fields, (std::vector<std::string>{"", "x"}));
    // "AA" sorts before "AB", so firstOf returns the first entry that follows it; past all nodes
    // it returns end.
    EXPECT_EQ(mTable.firstOf("AA").nodeName(), "AB");  // holds none: the next node
    EXPECT_EQ(mTable.firstOf("C"), mTable.end());
}

TEST_F(StateVarTableTest, FailingStoreIsSwallowedAndTriedAgainOnTheNextChange)
{
    mStorage->mThrowOnStore = true;
    mTable.attachStorage(mStorage.get());
    CStateVar* variable = mTable.createVariable("set", tDataType::SFInt32, "n", "f");
    ASSERT_NE(variable, nullptr);

    CFieldValue first = int32Value(3);
    // The table catches the store exception, and the value still changes.
    EXPECT_NO_THROW(variable->applyAction("set", first));
    CFieldValue second = int32Value(4);
    EXPECT_NO_THROW(variable->applyAction("set", second));

    // Two recorded writes show the first failure did not stop the store being tried on the next
    // change.
    EXPECT_EQ(mStorage->mWrites.size(), 2u);
    EXPECT_EQ(variable->getValue().mBytes, int32Value(4).mBytes);  // the change took effect
}

TEST_F(StateVarTableTest, FailingLoadPassesOnAndKeepsTheStorage)
{
    mStorage->mThrowOnLoad = true;
    // The load exception leaves attachStorage, yet the storage stays attached and receives the
    // later write.
    EXPECT_THROW(mTable.attachStorage(mStorage.get()), std::runtime_error);

    CStateVar* variable = mTable.createVariable("set", tDataType::SFInt32, "n", "f");
    CFieldValue operand = int32Value(1);
    variable->applyAction("set", operand);
    EXPECT_EQ(mStorage->mWrites.size(), 1u);
}

TEST_F(StateVarTableTest, WithoutStorageChangesStayInMemory)
{
    CStateVar* variable = mTable.createVariable("set", tDataType::SFInt32, "n", "f");
    CFieldValue operand = int32Value(9);
    // With no storage attached, nothing is stored; the count of 1 shows the set took effect in
    // memory.
    variable->applyAction("set", operand);
    EXPECT_EQ(variable->getValue().mCount, 1);
}

TEST(StateVarTable, DestructionReleasesStorageAndVariablesWithoutWriting)
{
    CRefPtr<FakeStorage> storage(new FakeStorage);
    CRefPtr<CStateVar> survivor;
    {
        CStateVarTable table;
        table.attachStorage(storage.get());
        // One reference from this test and one from the table.
        EXPECT_EQ(storage->getRefCount(), 2);
        survivor = table.createVariable("set", tDataType::SFInt32, "n", "f");
        EXPECT_EQ(survivor->getRefCount(), 2);
    }
    // Leaving the block drops the table's references to both objects and stores nothing.
    EXPECT_EQ(storage->getRefCount(), 1);
    EXPECT_EQ(survivor->getRefCount(), 1);
    EXPECT_TRUE(storage->mWrites.empty());
}
