#include "core/CSparseIdTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
// A pattern of keys, made in this order.
struct KeyPattern
{
    std::string name;
    std::vector<uint32_t> keys;
};

std::vector<uint32_t> range(uint32_t first, uint32_t last, int32_t step = 1)
{
    std::vector<uint32_t> keys;
    for (int64_t k = first; step > 0 ? k <= last : k >= last; k += step)
        keys.push_back(static_cast<uint32_t>(k));
    return keys;
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint32_t> randomKeys(uint32_t count, uint32_t below, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i)
        keys.push_back(random() % below);
    return keys;
}

std::vector<KeyPattern> patterns()
{
    return {
        {"Ascending", range(1, 5000)},
        {"Descending", range(5000, 1, -1)},
        {"OneHugeKey", {1u << 20}},
        {"HugeKeysThenDenseFillPastThem", join({1u << 20, 150, 900, 4000}, range(1, 3000))},
        {"EveryThousandth", range(0, 1u << 20, 1000)},
        {"RandomWide", randomKeys(3000, 1u << 20, 7)},
        {"RandomNarrowWithRepeats", randomKeys(3000, 500, 11)},
        {"ExtremeKeys", {0xFFFFFFFFu, 0, 0xFFFFFFFEu, 1}},
    };
}

class SparseIdTable : public ::testing::TestWithParam<KeyPattern>
{
};
}  // namespace

// Against a plain map: every made key is found with its value, no other key has a value, the walk
// is in ascending key order, and the slots held stay proportional to the keys made.
TEST_P(SparseIdTable, AgreesWithAMapAndCostsWhatWasMade)
{
    CSparseIdTable<uint32_t> table;  // a value of 0 stands for a slot never made
    std::map<uint32_t, uint32_t> model;
    uint32_t stamp = 0;
    for (uint32_t key : GetParam().keys)
    {
        ++stamp;
        table.slot(key) = stamp;
        model[key] = stamp;
        ASSERT_LE(table.slotCount(), 3 * model.size() + CSparseIdTable<uint32_t>::kMinDense) << "key " << key;
    }

    for (const auto& [key, value] : model)
    {
        const uint32_t* found = table.find(key);
        ASSERT_NE(found, nullptr) << "key " << key;
        EXPECT_EQ(*found, value) << "key " << key;
    }
    std::map<uint32_t, uint32_t> walked;
    uint32_t previous = 0;
    bool first = true;
    for (auto it = table.begin(); it != table.end(); ++it)
    {
        EXPECT_TRUE(first || it.key() > previous) << "walk out of order at " << it.key();
        first = false;
        previous = it.key();
        if (it.value() != 0)
            walked[it.key()] = it.value();
    }
    EXPECT_EQ(walked, model);
    // Keys never made: none has a value (a dense slot may exist, holding the default).
    for (uint32_t probe : {2u, 63u, 64u, 999u, 70000u, (1u << 20) - 1, (1u << 20) + 1})
    {
        if (model.count(probe))
            continue;
        const uint32_t* found = table.find(probe);
        EXPECT_TRUE(found == nullptr || *found == 0) << "key " << probe;
    }

    // Emptying the slots of odd values: the others stay as they were, the emptied ones hold no
    // value, and an emptied slot of the map gives its node back.
    const size_t denseBefore = table.denseLength();
    table.eraseIf([](uint32_t, uint32_t& value) { return value % 2 == 1; });
    for (auto it = model.begin(); it != model.end();)
        it = it->second % 2 == 1 ? model.erase(it) : std::next(it);
    std::map<uint32_t, uint32_t> left;
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it.value() != 0)
            left[it.key()] = it.value();
    EXPECT_EQ(left, model);
    EXPECT_EQ(table.denseLength(), denseBefore);
    size_t sparseLeft = 0;
    for (const auto& entry : model)
        sparseLeft += entry.first >= denseBefore;
    EXPECT_EQ(table.slotCount(), denseBefore + sparseLeft);

    table.clear();
    EXPECT_EQ(table.slotCount(), 0u);
    EXPECT_TRUE(table.begin() == table.end());
}

INSTANTIATE_TEST_SUITE_P(Patterns, SparseIdTable, ::testing::ValuesIn(patterns()),
                         [](const ::testing::TestParamInfo<KeyPattern>& pattern) { return pattern.param.name; });
