#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Slots by unsigned 32-bit key whose memory follows the number of slots made, not the largest
// key: keys below the dense length sit in a vector (one comparison and one read), the others in
// an ordered map. The vector grows to cover a new key only while it stays at most about twice as
// long as there are slots (kMinDense at least), so one slot at key 2^20 costs one map node, while
// peers that number 1, 2, 3, ... stay on the vector. Every key below the dense length lives in
// the vector and every other one in the map; growing the vector moves the map's slots below the
// new length into it.
//
// A slot holds a Value, default-constructed when made; the vector may also hold default values
// at keys never made, so the owner gives "empty" its own meaning (a null pointer, an id 0).
// Value must be default-constructible and movable. Not thread-safe; the owner's thread only.
template <class Value>
class CSparseIdTable
{
public:
    // Below this many entries the vector grows to any key inside it, however sparse.
    static constexpr uint32_t kMinDense = 64;

    // The slot of the key, or null when none was made (a key inside the dense vector always has
    // one). Valid until the next call of slot().
    const Value* find(uint32_t key) const
    {
        // Fast path: small dense keys, the common case on the relay path.
        if (key < mDense.size())
            return &mDense[key];
        if (mSparse.empty())
            return nullptr;
        const auto it = mSparse.find(key);
        return it == mSparse.end() ? nullptr : &it->second;
    }

    // The slot of the key, made (with a default value) when absent. The reference is valid until
    // the next call. Throws std::bad_alloc only; the table is unchanged then.
    Value& slot(uint32_t key)
    {
        if (key < mDense.size())
            return mDense[key];
        const auto it = mSparse.find(key);
        if (it != mSparse.end())
            return it->second;
        if (static_cast<size_t>(key) < denseLimit())
            return growDenseTo(key);
        return mSparse[key];
    }

    // Slots held: the vector's length plus the map's entries. This is what the table costs.
    size_t slotCount() const { return mDense.size() + mSparse.size(); }
    size_t denseLength() const { return mDense.size(); }

    // Walks every slot, in ascending key order: the dense vector first (every entry, made or
    // not), then the map. Valid while the table does not change.
    class ConstIterator
    {
    public:
        uint32_t key() const
        {
            return mDenseIndex < mTable->mDense.size() ? static_cast<uint32_t>(mDenseIndex) : mSparseIt->first;
        }
        const Value& value() const
        {
            return mDenseIndex < mTable->mDense.size() ? mTable->mDense[mDenseIndex] : mSparseIt->second;
        }
        ConstIterator& operator++()
        {
            if (mDenseIndex < mTable->mDense.size())
                ++mDenseIndex;
            else
                ++mSparseIt;
            return *this;
        }
        bool operator==(const ConstIterator& other) const
        {
            return mDenseIndex == other.mDenseIndex && mSparseIt == other.mSparseIt;
        }
        bool operator!=(const ConstIterator& other) const { return !(*this == other); }

    private:
        friend class CSparseIdTable;
        using SparseIt = typename std::map<uint32_t, Value>::const_iterator;
        ConstIterator(const CSparseIdTable& table, size_t denseIndex, SparseIt sparseIt)
            : mTable(&table), mDenseIndex(denseIndex), mSparseIt(sparseIt)
        {
        }

        const CSparseIdTable* mTable;
        size_t mDenseIndex;  // == the vector's length once in the map
        SparseIt mSparseIt;  // the map's begin while in the vector
    };

    ConstIterator begin() const { return ConstIterator(*this, 0, mSparse.begin()); }
    ConstIterator end() const { return ConstIterator(*this, mDense.size(), mSparse.end()); }

    // Empties every slot for which drop(key, value) returns true: a slot of the vector gets a
    // default value back, a slot of the map leaves it (its node's memory goes). drop is called on
    // every slot, default values of the vector included, in ascending key order, and must not
    // touch the table. Never throws unless drop does.
    template <class Drop>
    void eraseIf(Drop drop)
    {
        for (size_t key = 0; key < mDense.size(); ++key)
        {
            if (drop(static_cast<uint32_t>(key), mDense[key]))
                mDense[key] = Value();
        }
        for (auto it = mSparse.begin(); it != mSparse.end();)
        {
            if (drop(it->first, it->second))
                it = mSparse.erase(it);
            else
                ++it;
        }
    }

    // Drops every slot and returns the memory.
    void clear()
    {
        std::vector<Value>().swap(mDense);
        mSparse.clear();
    }

private:
    // The vector may grow to cover keys below this: about twice the slots that a full table
    // would hold after the new one, so its length stays proportional to what was made.
    size_t denseLimit() const
    {
        const size_t made = mDenseMade + mSparse.size() + 1;
        return made * 2 > kMinDense ? made * 2 : kMinDense;
    }

    Value& growDenseTo(uint32_t key)
    {
        const size_t newLength = static_cast<size_t>(key) + 1;
        // Reserve first: the only throwing step, so a failure leaves the table as it was.
        if (newLength > mDense.capacity())
            mDense.reserve(newLength > 2 * mDense.capacity() ? newLength : 2 * mDense.capacity());
        mDense.resize(newLength);
        // Keep "below the dense length means in the vector": take over the map's slots there.
        auto it = mSparse.begin();
        while (it != mSparse.end() && it->first < newLength)
        {
            mDense[it->first] = std::move(it->second);
            ++mDenseMade;
            it = mSparse.erase(it);
        }
        ++mDenseMade;
        return mDense[key];
    }

    std::vector<Value> mDense;
    // Slots made in the vector (its entries at keys never made are not counted).
    size_t mDenseMade = 0;
    std::map<uint32_t, Value> mSparse;
};
