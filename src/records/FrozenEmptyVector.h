// An empty vector that refuses every change (E_ILLEGAL_METHOD_CALL): the Data of the shared
// success result, which every thread sees and nobody may fill.
#pragma once

#include "Platform/abi_collections.h"
#include "runtime/ComponentObject.h"

namespace MorvaneData::Storage::impl {

template <class I>
class FrozenEmptyVector final
    : public ComponentObject<FrozenEmptyVector<I>, Platform::abi::IVector<I*>, Platform::abi::IIterable<I*>> {
    using HRESULT = Platform::abi::HRESULT;

public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.Collections.Vector";
    static constexpr Platform::abi::GUID ImplementationIid{0x6C0E2B10, 0x41D3, 0x4F7A, {0x8E, 0x01, 0x52, 0x9B, 0x3D, 0x70, 0x11, 0x0F}};

    FrozenEmptyVector() noexcept = default;

    HRESULT GetAt(uint32_t, I** item) noexcept override { return Out(item), Platform::abi::E_BOUNDS; }
    HRESULT get_Size(uint32_t* size) noexcept override { return size ? (*size = 0, Platform::abi::S_OK) : Platform::abi::E_POINTER; }
    HRESULT GetView(Platform::abi::IVectorView<I*>** view) noexcept override { return Out(view), Platform::abi::E_NOTIMPL; }
    HRESULT IndexOf(I*, uint32_t* index, bool* found) noexcept override {
        if (!index || !found) return Platform::abi::E_POINTER;
        *index = 0;
        *found = false;
        return Platform::abi::S_OK;
    }
    HRESULT SetAt(uint32_t, I*) noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT InsertAt(uint32_t, I*) noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT RemoveAt(uint32_t) noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT Append(I*) noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT RemoveAtEnd() noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT Clear() noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT GetMany(uint32_t, uint32_t, I**, uint32_t* actual) noexcept override {
        return actual ? (*actual = 0, Platform::abi::S_OK) : Platform::abi::E_POINTER;
    }
    HRESULT ReplaceAll(uint32_t, I**) noexcept override { return Platform::abi::E_ILLEGAL_METHOD_CALL; }
    HRESULT First(Platform::abi::IIterator<I*>** first) noexcept override { return Out(first), Platform::abi::E_NOTIMPL; }

private:
    template <class T> static void Out(T** slot) noexcept {
        if (slot) *slot = nullptr;
    }
};

}  // namespace MorvaneData::Storage::impl
