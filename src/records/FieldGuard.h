// A one-byte lock for the reference fields of objects made by the hundred thousand (the values
// and states of read rows): held only to load a pointer and take a reference on it, or to swap
// one in, so that another thread replacing the field cannot free the object between the load
// and the reference. Uncontended it costs one atomic exchange and one store; contended, the
// waiter yields, since the holder is a few instructions from letting go.
#pragma once

#include <utility>

#include "Platform/com_ptr.h"
#include "base/ByteLock.h"

namespace MorvaneData::Storage::impl {

class FieldGuard {
public:
    FieldGuard() noexcept = default;
    FieldGuard(const FieldGuard&) = delete;
    FieldGuard& operator=(const FieldGuard&) = delete;

    // A new reference to what field holds now.
    template <class I> Platform::com_ptr<I> Load(const Platform::com_ptr<I>& field) const noexcept {
        Lock();
        Platform::com_ptr<I> held = field;
        Unlock();
        return held;
    }
    // A new reference to what field holds now, with read run on what other holds now (may be
    // null), both under one hold of the guard. read must not call the object.
    template <class I, class J, class Read>
    Platform::com_ptr<I> LoadAndPeek(const Platform::com_ptr<I>& field, const Platform::com_ptr<J>& other, Read&& read) const noexcept {
        Lock();
        Platform::com_ptr<I> held = field;
        read(other.get());
        Unlock();
        return held;
    }
    // Runs read on what field holds now (may be null), under the guard: for facts read off the
    // object without a reference. read must not call the object.
    template <class I, class Read> void Peek(const Platform::com_ptr<I>& field, Read&& read) const {
        Lock();
        read(field.get());
        Unlock();
    }
    // Runs read on what field and other hold now (either may be null), both under one hold of
    // the guard, as Peek does.
    template <class I, class J, class Read>
    void Peek(const Platform::com_ptr<I>& field, const Platform::com_ptr<J>& other, Read&& read) const {
        Lock();
        read(field.get(), other.get());
        Unlock();
    }
    // Puts value in field; the reference it held before comes back, for the caller to drop
    // outside the guard (its release may run any code).
    template <class I> Platform::com_ptr<I> Exchange(Platform::com_ptr<I>& field, Platform::com_ptr<I> value) noexcept {
        Lock();
        std::swap(field, value);
        Unlock();
        return value;
    }

private:
    void Lock() const noexcept { m_lock.lock(); }
    void Unlock() const noexcept { m_lock.unlock(); }

    mutable ByteLock m_lock;
};

}  // namespace MorvaneData::Storage::impl
