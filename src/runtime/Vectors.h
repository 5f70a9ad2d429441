// New observable vectors made by the component; they count among the module's live objects.
#pragma once

#include "Platform/abi_collections.h"
#include "Platform/com_ptr.h"
#include "Platform/Error.h"
#include "Platform/implements.h"

namespace MorvaneData::Storage::impl {

template <class I> Platform::com_ptr<Platform::abi::IVector<I*>> MakeVector() {
    Platform::com_ptr<Platform::abi::IInspectable> made;
    Platform::abi::GUID elementIid = Platform::abi::iid_v<I>;
    Platform::CheckHResult(Platform::abi::PlatformCreateVector(&elementIid, Platform::impl::CurrentModule(), made.put()));
    Platform::com_ptr<Platform::abi::IVector<I*>> vector;
    // The factory hands back a plain IInspectable, so the typed interface has to be queried. Both
    // pointers own a reference; made drops its own on return and the caller is left with one.
    Platform::CheckHResult(made->QueryInterface(Platform::abi::iid_v<Platform::abi::IVector<I*>>, vector.put_void()));
    return vector;
}

// Size and element access that throw the vector's failure.
template <class I> uint32_t SizeOf(Platform::abi::IVector<I*>* vector) {
    // A null vector counts as size 0, so a loop bounded by SizeOf never reaches ElementAt, which
    // has no null check.
    uint32_t size = 0;
    if (vector) Platform::CheckHResult(vector->get_Size(&size));
    return size;
}
template <class I> Platform::com_ptr<I> ElementAt(Platform::abi::IVector<I*>* vector, uint32_t index) {
    Platform::com_ptr<I> item;
    Platform::CheckHResult(vector->GetAt(index, item.put()));
    return item;
}
template <class I> void AppendTo(Platform::abi::IVector<I*>* vector, I* item) { Platform::CheckHResult(vector->Append(item)); }

}  // namespace MorvaneData::Storage::impl
