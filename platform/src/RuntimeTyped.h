// The object base of platform objects whose interface ids are known only at run time: a vector
// of some element, an asynchronous operation of some result. Their vtables are those of one
// instantiation (IVector<IInspectable*>, say), so the ids Implements<> would answer are those of
// that instantiation; RuntimeTyped answers only the ids the object itself names instead, so
// that a vector of some component's class never passes for a vector of any object.
//
// Derived provides, public:
//   void* FindRuntimeInterface(const GUID& iid) noexcept;      the interface for iid, or null
//   void ListRuntimeInterfaces(GUID* ids) const noexcept;      one id per interface, in order
#pragma once

#include <algorithm>
#include <iterator>

#include "Platform/implements.h"
#include "Boundary.h"

namespace Platform::abi {

// OwnerPolicy: where the object finds its module counter (see implements.h).
template <class Derived, class OwnerPolicy, class... Interfaces> class RuntimeTypedOwnedBy
    : public impl::ObjectBase<Derived, OwnerPolicy, Interfaces...> {
    using Base = impl::ObjectBase<Derived, OwnerPolicy, Interfaces...>;

public:
    HRESULT QueryInterface(const GUID& iid, void** out) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, out, [&] {
            if (iid == IID_IWeakReferenceSource) return this->QueryWeakReferenceSource(out);
            void* found = nullptr;
            if (iid == IID_IUnknown || iid == IID_IInspectable) found = this->GetInspectable();
            else found = static_cast<Derived*>(this)->FindRuntimeInterface(iid);
            *out = found;
            if (!found) return E_NOINTERFACE;
            this->AddRef();
            return S_OK;
        });
    }

    HRESULT GetIids(uint32_t* count, GUID** iids) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, count, iids, [&] {
            GUID ids[sizeof...(Interfaces)];
            static_cast<const Derived*>(this)->ListRuntimeInterfaces(ids);
            auto* array = static_cast<GUID*>(PlatformAllocate(sizeof(ids)));
            if (!array) return E_OUTOFMEMORY;
            std::copy(std::begin(ids), std::end(ids), array);
            *count = sizeof...(Interfaces);
            *iids = array;
            return S_OK;
        });
    }

protected:
    explicit RuntimeTypedOwnedBy(OwnerPolicy owner) noexcept : Base(owner) {}
};

// The same for an object given its module's counter when made.
template <class Derived, class... Interfaces> class RuntimeTyped : public RuntimeTypedOwnedBy<Derived, impl::RuntimeOwner, Interfaces...> {
protected:
    explicit RuntimeTyped(ModuleCounter* owner) noexcept
        : RuntimeTypedOwnedBy<Derived, impl::RuntimeOwner, Interfaces...>(impl::RuntimeOwner(owner)) {}
};

}  // namespace Platform::abi
