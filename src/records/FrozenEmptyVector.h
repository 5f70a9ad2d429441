// An empty vector that refuses every change (E_ILLEGAL_METHOD_CALL): the Data of the shared
// success result, which every thread sees and nobody may fill.
#pragma once

#include <string>
#include <string_view>

#include "Platform/String.h"
#include "Platform/abi_collections.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

template <class I> class FrozenEmptyVector final
    : public ComponentObject<FrozenEmptyVector<I>, Platform::abi::IVector<I*>, Platform::abi::IIterable<I*>> {
    using HRESULT = Platform::abi::HRESULT;

public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.Collections.Vector";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kFrozenEmptyVector;

    FrozenEmptyVector() noexcept = default;

    HRESULT GetAt(uint32_t index, I** item) noexcept override {
        // Cleared first, so a caller that ignores the failure finds null and not a stale pointer.
        Out(item);
        // Building the message allocates and may throw, which must not leave a noexcept method.
        // The catch keeps the same code and gives up only the message. Every index lands here, 0
        // included.
        try {
            return Fail(Platform::abi::E_BOUNDS, "position " + std::to_string(index) +
                                                     " is out of range for a vector of size 0 (the rows of a read that found none)");
        } catch (...) {
            return Platform::abi::E_BOUNDS;
        }
    }
    HRESULT get_Size(uint32_t* size) noexcept override { return size ? (*size = 0, Platform::abi::S_OK) : Platform::abi::E_POINTER; }
    // GetView and First clear the out pointer and answer E_NOTIMPL, so a reader has to go by the
    // size.
    HRESULT GetView(Platform::abi::IVectorView<I*>** view) noexcept override { return Out(view), Platform::abi::E_NOTIMPL; }
    // Not finding the item is a normal answer: S_OK with found false, whatever is sought.
    HRESULT IndexOf(I*, uint32_t* index, bool* found) noexcept override {
        if (!index || !found) return Platform::abi::E_POINTER;
        *index = 0;
        *found = false;
        return Platform::abi::S_OK;
    }
    // The changing calls look at none of their arguments. Even Clear, or ReplaceAll with a count
    // of 0, is refused, though it would leave the vector as it is.
    HRESULT SetAt(uint32_t, I*) noexcept override { return Refuse(); }
    HRESULT InsertAt(uint32_t, I*) noexcept override { return Refuse(); }
    HRESULT RemoveAt(uint32_t) noexcept override { return Refuse(); }
    HRESULT Append(I*) noexcept override { return Refuse(); }
    HRESULT RemoveAtEnd() noexcept override { return Refuse(); }
    HRESULT Clear() noexcept override { return Refuse(); }
    // The start is not checked and the item buffer is not touched: asking from position 5 gives
    // S_OK with 0 items.
    HRESULT GetMany(uint32_t, uint32_t, I**, uint32_t* actual) noexcept override {
        return actual ? (*actual = 0, Platform::abi::S_OK) : Platform::abi::E_POINTER;
    }
    HRESULT ReplaceAll(uint32_t, I**) noexcept override { return Refuse(); }
    HRESULT First(Platform::abi::IIterator<I*>** first) noexcept override { return Out(first), Platform::abi::E_NOTIMPL; }

private:
    // Records message for code in the thread's error information; returns code.
    static HRESULT Fail(HRESULT code, std::string_view message) noexcept {
        // The conversion may throw. The code is then recorded without a message, so the thread's
        // error information still belongs to this failure.
        try {
            Platform::String text = Platform::String::FromUtf8(message);
            Platform::abi::PlatformSetErrorInfo(code, text.get());
        } catch (...) {
            Platform::abi::PlatformSetErrorInfo(code, nullptr);
        }
        return code;
    }
    static HRESULT Refuse() noexcept {
        return Fail(Platform::abi::E_ILLEGAL_METHOD_CALL, "the rows of the shared success result cannot be changed");
    }

    template <class T> static void Out(T** slot) noexcept {
        if (slot) *slot = nullptr;
    }
};

}  // namespace MorvaneData::Storage::impl
