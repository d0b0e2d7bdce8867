/*
 * Tests `CRefPtr`'s intrusive counting on `CRefCountible` objects. A `Tracked` object adds one to
 * a caller's int when it is destroyed, so each test can see exactly when the last holder deletes
 * it. The count is 0 after a bare `new`. It rises with each holder and falls on scope exit, null
 * assignment and move-assignment over an old object. It is unchanged by self-assignment or by a
 * move, and it is shared with holders of the base type.
 */
#include "core/CRefPtr.h"

#include <gtest/gtest.h>

namespace
{
// Counts its own destruction, and may hold another counted object.
class Tracked : public CRefCountible
{
public:
    // `destroyed` must outlive the object, because the destructor writes through it.
    explicit Tracked(int* destroyed) : mDestroyed(destroyed) {}
    ~Tracked() override { ++*mDestroyed; }

    // Lets one object be the only holder of another, for the reassignment case.
    CRefPtr<Tracked> mInner;

private:
    int* mDestroyed;
};
}  // namespace

TEST(RefPtr, LastHolderDeletesObject)
{
    int destroyed = 0;
    Tracked* object = new Tracked(&destroyed);
    EXPECT_EQ(object->getRefCount(), 0);
    {
        CRefPtr<Tracked> holder(object);
        EXPECT_EQ(object->getRefCount(), 1);
        {
            CRefPtr<Tracked> copy(holder);
            EXPECT_EQ(object->getRefCount(), 2);
        }
        EXPECT_EQ(object->getRefCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefPtr, SelfAssignmentKeepsObjectAndCount)
{
    int destroyed = 0;
    CRefPtr<Tracked> holder(new Tracked(&destroyed));
    Tracked* object = holder.get();

    // Assigning the pointer already held must not release it first: a count dropping 1 to 0 would
    // delete the object before it is taken again.
    holder.assign(object);
    EXPECT_EQ(object->getRefCount(), 1);
    const CRefPtr<Tracked>& alias = holder;
    holder = alias;
    EXPECT_EQ(object->getRefCount(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(holder.get(), object);
}

TEST(RefPtr, AssigningNullDeletesDuringAssignment)
{
    int destroyed = 0;
    CRefPtr<Tracked> holder(new Tracked(&destroyed));
    holder.assign(nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(holder.isNull());
}

TEST(RefPtr, NullHoldersTouchNothing)
{
    CRefPtr<Tracked> empty;
    EXPECT_TRUE(empty.isNull());
    CRefPtr<Tracked> copy(empty);
    EXPECT_TRUE(copy.isNull());
    copy = empty;
    EXPECT_EQ(copy.get(), nullptr);
    // The holder adds no storage beyond the raw pointer, since the count lives in the object.
    static_assert(sizeof(CRefPtr<Tracked>) == sizeof(Tracked*), "one pointer wide");
}

TEST(RefPtr, ObjectHeldOnlyByTheOldObjectSurvivesReassignment)
{
    int outerDestroyed = 0;
    int innerDestroyed = 0;
    CRefPtr<Tracked> holder(new Tracked(&outerDestroyed));
    holder->mInner = new Tracked(&innerDestroyed);
    Tracked* inner = holder->mInner.get();

    // `inner` is held only by the outer object. The count must be taken on `inner` before the
    // outer object is released, or the outer object's destruction would drop `inner` to 0 and
    // delete it.
    holder.assign(inner);

    EXPECT_EQ(outerDestroyed, 1);
    EXPECT_EQ(innerDestroyed, 0);
    EXPECT_EQ(holder.get(), inner);
    EXPECT_EQ(inner->getRefCount(), 1);
}

TEST(RefPtr, MoveTransfersTheCount)
{
    int destroyed = 0;
    CRefPtr<Tracked> source(new Tracked(&destroyed));
    Tracked* object = source.get();
    // Moving hands over the one count: `source` ends null and the count stays 1 rather than going
    // to 2.
    CRefPtr<Tracked> target(std::move(source));
    EXPECT_TRUE(source.isNull());
    EXPECT_EQ(object->getRefCount(), 1);

    CRefPtr<Tracked> other(new Tracked(&destroyed));
    other = std::move(target);
    EXPECT_EQ(destroyed, 1);  // the object that other held before
    EXPECT_EQ(other.get(), object);
    EXPECT_EQ(object->getRefCount(), 1);
}

TEST(RefPtr, HolderOfBaseSharesTheCount)
{
    int destroyed = 0;
    CRefPtr<Tracked> derived(new Tracked(&destroyed));
    {
        // The base holder adds to the same count, so clearing `derived` below leaves 1 and nothing
        // is destroyed until this scope ends.
        CRefPtr<CRefCountible> base(derived);
        EXPECT_EQ(derived->getRefCount(), 2);
        derived = nullptr;
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}
