#pragma once

#include <cstdint>

template <class T> class CRefPtr;

// Base of every object that more than one owner may hold. The reference count lives in the
// object itself (no control block, no atomics): the server touches counts on one thread at a
// time, the network thread, or the main thread before the network thread exists.
//
// A new object starts with count 0 and is handed at once to a CRefPtr. Only CRefPtr changes
// the count; when the last holder lets go, the object deletes itself through destroy(), inside
// the call that released it. Plain pointers (CRefPtr::get) own nothing.
//
// Objects are created on the heap only and never copied.
class CRefCountible
{
public:
    CRefCountible() = default;
    CRefCountible(const CRefCountible&) = delete;
    CRefCountible& operator=(const CRefCountible&) = delete;
    virtual ~CRefCountible() = default;

    // The number of CRefPtr instances that hold this object.
    int32_t getRefCount() const { return mRefCount; }

protected:
    // Deletes the object through its virtual destructor when the last reference goes.
    virtual void destroy();

private:
    template <class T> friend class CRefPtr;

    void addRef() { ++mRefCount; }
    // Drops one reference; deletes the object when that was the last one.
    void release();

    int32_t mRefCount = 0;
};
