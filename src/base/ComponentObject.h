// Reaching the component's own implementation behind an interface pointer.
//
// Objects that arrive from outside (a MetadataClass passed to ReadData, the states of a save)
// are asked for a private interface id that only the component's own classes answer; the
// answer is the implementation object itself. An object's word is not taken for it: the answer
// counts only when the object's vtable lies in this component's own binary, where no foreign
// object's can. A foreign implementation of a public interface, even one whose QueryInterface
// answers every id, gets E_INVALIDARG instead of being used through assumptions about its layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "Platform/Error.h"
#include "Platform/abi.h"
#include "Platform/implements.h"

namespace MorvaneData::Storage::impl {

// The component's module counter, which every object it makes counts in.
using ModuleOwner = Platform::impl::CompiledOwner<&PLATFORM_MODULE_COUNTER>;

// The owner of a class whose objects may be placed in a row block (records/RowBlock.h): the
// component's module for an object allocated alone; none for one in a block, which counts once
// in the module for everything placed in it. The object keeps its place in its reference word
// (see Platform::impl::ObjectPlace), so this costs it no field. A weak block always counts: it
// may outlive the row block, and its code is the component's.
class PlacedModuleOwner {
public:
    static constexpr bool kKeepsPlace = true;
    static Platform::abi::ModuleCounter* ForPlace(uint32_t place) noexcept { return place == 0 ? ModuleOwner::get() : nullptr; }
    static constexpr Platform::abi::ModuleCounter* WeakBlockOwner() noexcept { return ModuleOwner::get(); }
};

// The base of every class the component implements: the shared object base, counting in the
// component's module by OwnerPolicy, plus the private identity interface. Derived declares
// `static constexpr Platform::abi::GUID ImplementationIid`.
template <class Derived, class OwnerPolicy, class... Interfaces> class ComponentObjectOwnedBy
    : public Platform::impl::ObjectBase<Derived, OwnerPolicy, Interfaces...> {
    using Base = Platform::impl::ObjectBase<Derived, OwnerPolicy, Interfaces...>;

public:
    void* FindExtraInterface(const Platform::abi::GUID& iid) noexcept {
        return iid == Derived::ImplementationIid ? static_cast<Derived*>(this) : nullptr;
    }

protected:
    explicit ComponentObjectOwnedBy(OwnerPolicy owner = OwnerPolicy()) noexcept : Base(owner) {}
    // An object at place in a row block, for a policy that keeps it (PlacedModuleOwner).
    explicit ComponentObjectOwnedBy(Platform::impl::ObjectPlace place) noexcept : Base(place) {}
};

template <class Derived, class... Interfaces> class ComponentObject : public ComponentObjectOwnedBy<Derived, ModuleOwner, Interfaces...> {
protected:
    ComponentObject() noexcept = default;
};

namespace detail {
// The vtable of interface I inside a T, learnt from the first object the private interface
// confirmed. An object whose first word is that pointer is a T seen through I, so the hot
// paths (every state and value of a save) skip the interface query and its reference count.
template <class T, class I> inline std::atomic<const void*> g_knownVtable{nullptr};

inline const void* VtableOf(const void* object) noexcept { return *static_cast<const void* const*>(object); }

// Whether address lies in the binary the component's code is in.
bool InOwnBinary(const void* address) noexcept;
}  // namespace detail

namespace detail {
// The interface query, for an object whose vtable is not (yet) the one confirmed for T. Kept out
// of line so that the check every caller inlines stays a few instructions.
template <class T, class I> [[gnu::noinline]] T* QueryImplementation(I* object) {
    const void* vtable = VtableOf(object);
    auto refuse = [] {
        Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(u"The object is not an implementation of this component."));
    };
    if (!InOwnBinary(vtable)) refuse();
    void* found = nullptr;
    if (Platform::abi::Failed(object->QueryInterface(T::ImplementationIid, &found)) || !found) refuse();
    T* implementation = static_cast<T*>(found);
    implementation->Release();
    if constexpr (std::is_convertible_v<T*, I*>) {
        if (static_cast<I*>(implementation) == object) g_knownVtable<T, I>.store(vtable, std::memory_order_relaxed);
    }
    return implementation;
}
}  // namespace detail

// Records the vtable of I inside object, a T this component has just made, as the one every T
// seen through I has: a T made before any has passed ImplementationOf (a class's members, made
// before its first save, say) is then known to KnownImplementationOf at once. Call it from T's
// own constructor, where the vtable is T's.
template <class T, class I> inline void KnowVtableOf(T* object) noexcept {
    static_assert(std::is_convertible_v<T*, I*>);
    detail::g_knownVtable<T, I>.store(detail::VtableOf(static_cast<I*>(object)), std::memory_order_relaxed);
}

// The implementation of T behind object, or null for null. Throws E_INVALIDARG for an object
// that is not one of ours. The caller keeps object alive for as long as it uses the result.
template <class T, class I> inline T* ImplementationOf(I* object) {
    if (!object) return nullptr;
    if constexpr (std::is_convertible_v<T*, I*>) {
        if (detail::VtableOf(object) == detail::g_knownVtable<T, I>.load(std::memory_order_relaxed)) return static_cast<T*>(object);
    }
    return detail::QueryImplementation<T>(object);
}

// The implementation of T behind object when its vtable is the one already confirmed for T;
// otherwise null, without asking object anything (for a caller that must not run other code).
template <class T, class I> inline T* KnownImplementationOf(I* object) noexcept {
    static_assert(std::is_convertible_v<T*, I*>);
    if (object && detail::VtableOf(object) == detail::g_knownVtable<T, I>.load(std::memory_order_relaxed)) return static_cast<T*>(object);
    return nullptr;
}

}  // namespace MorvaneData::Storage::impl
