#pragma once

#include "core/CRefCountible.h"

#include <cstddef>
#include <type_traits>

// Intrusive smart pointer over a class derived from CRefCountible. While it holds an object it
// owns exactly one count of it, so an object's count equals the number of CRefPtr that hold it.
// Exactly one pointer wide. Not thread-safe, like the counts themselves.
//
// Assignment takes the new reference before dropping the old one: assigning the pointer already
// held never lets the count reach 0, and an object reachable only through the old one survives
// the old one's destruction.
template <class T>
class CRefPtr
{
public:
    CRefPtr() noexcept = default;
    CRefPtr(std::nullptr_t) noexcept {}
    CRefPtr(T* object) : mObject(object) { acquire(mObject); }
    CRefPtr(const CRefPtr& other) : mObject(other.mObject) { acquire(mObject); }
    CRefPtr(CRefPtr&& other) noexcept : mObject(other.mObject) { other.mObject = nullptr; }
    // From a holder of a derived class.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CRefPtr(const CRefPtr<U>& other) : mObject(other.get()) { acquire(mObject); }

    ~CRefPtr()
    {
        if (mObject)
            mObject->release();
    }

    // Holds the new pointer (null allowed); may destroy the object held before.
    CRefPtr& assign(T* object)
    {
        acquire(object);
        T* old = mObject;
        mObject = object;
        if (old)
            old->release();
        return *this;
    }

    CRefPtr& operator=(const CRefPtr& other) { return assign(other.mObject); }
    CRefPtr& operator=(CRefPtr&& other) noexcept
    {
        if (this != &other)
        {
            T* old = mObject;
            mObject = other.mObject;
            other.mObject = nullptr;
            if (old)
                old->release();
        }
        return *this;
    }
    CRefPtr& operator=(T* object) { return assign(object); }
    CRefPtr& operator=(std::nullptr_t) { return assign(nullptr); }

    // The held object, without a count of its own; valid while some CRefPtr holds it.
    T* get() const noexcept { return mObject; }
    bool isNull() const noexcept { return mObject == nullptr; }

    T* operator->() const noexcept { return mObject; }
    T& operator*() const noexcept { return *mObject; }

private:
    static void acquire(T* object)
    {
        if (object)
            object->addRef();
    }

    T* mObject = nullptr;
};
