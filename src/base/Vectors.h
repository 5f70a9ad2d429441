// New observable vectors made by the component; they count among the module's live objects.
#pragma once

#include <utility>
#include <vector>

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
    Platform::CheckHResult(made->QueryInterface(Platform::abi::iid_v<Platform::abi::IVector<I*>>, vector.put_void()));
    return vector;
}

// The elements of a vector not made yet, each a reference of this list's own: MakeVector hands
// them all over to a new vector; whatever is still here when the list goes is released.
template <class I> class PendingElements {
public:
    PendingElements() = default;
    PendingElements(const PendingElements&) = delete;
    PendingElements& operator=(const PendingElements&) = delete;
    ~PendingElements() { Release(); }

    void Reserve(size_t count) { m_items.reserve(count); }
    // Takes over item's reference.
    void Add(Platform::com_ptr<I>&& item) {
        m_items.push_back(nullptr);
        m_items.back() = item.detach();
    }
    size_t Size() const noexcept { return m_items.size(); }
    I* operator[](size_t index) const noexcept { return m_items[index]; }

    Platform::com_ptr<Platform::abi::IVector<I*>> MakeVector() {
        Platform::com_ptr<Platform::abi::IInspectable> made;
        Platform::abi::GUID elementIid = Platform::abi::iid_v<I>;
        // Element pointers of every interface cross as IInspectable pointers of the same value.
        static_assert(sizeof(I*) == sizeof(Platform::abi::IInspectable*));
        Platform::CheckHResult(
            Platform::abi::PlatformCreateVectorOf(&elementIid, Platform::impl::CurrentModule(), static_cast<uint32_t>(m_items.size()),
                                                  reinterpret_cast<Platform::abi::IInspectable**>(m_items.data()), made.put()));
        m_items.clear();  // the vector has them now
        Platform::com_ptr<Platform::abi::IVector<I*>> vector;
        Platform::CheckHResult(made->QueryInterface(Platform::abi::iid_v<Platform::abi::IVector<I*>>, vector.put_void()));
        return vector;
    }

    // Hands every element over to the vector make(count, items) returns, which takes over the
    // references (or throws, leaving them here).
    template <class Make> auto HandOver(Make&& make) {
        auto vector = make(static_cast<uint32_t>(m_items.size()), m_items.data());
        m_items.clear();  // the vector has them now
        return vector;
    }

    void Release() noexcept {
        for (I* item : m_items)
            if (item) item->Release();
        m_items.clear();
    }

private:
    std::vector<I*> m_items;
};

// Size and element access that throw the vector's failure.
template <class I> uint32_t SizeOf(Platform::abi::IVector<I*>* vector) {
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

// Copies a caller's vector: size once, then the elements in batches of GetMany (one lock of the
// vector per batch rather than per element); null gives an empty list.
template <class I> std::vector<Platform::com_ptr<I>> CopyVector(Platform::abi::IVector<I*>* vector) {
    std::vector<Platform::com_ptr<I>> copy;
    if (!vector) return copy;
    copy.reserve(SizeOf(vector));
    constexpr uint32_t kBatch = 64;
    I* batch[kBatch];
    Platform::com_ptr<I> held[kBatch];
    for (;;) {
        uint32_t actual = 0;
        Platform::CheckHResult(vector->GetMany(static_cast<uint32_t>(copy.size()), kBatch, batch, &actual));
        for (uint32_t i = 0; i < actual; ++i) held[i] = Platform::com_ptr<I>::attach(batch[i]);  // GetMany's references
        for (uint32_t i = 0; i < actual; ++i) copy.push_back(std::move(held[i]));
        if (actual < kBatch) return copy;
    }
}

}  // namespace MorvaneData::Storage::impl
