// The objects of one row of a read in one allocation: its state, one value per member, the
// vector of those values and the boxes of the row's cells (the vector and the boxes made there
// by the platform, see ObjectBlock). Each object keeps its
// own reference count and dies alone, as any object does; the memory goes when the last of them
// is gone. A read makes these objects by the hundred thousand, and an allocation for each of
// them was the largest single cost of reading; placed together they are also read together
// when the row is saved again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "Platform/Error.h"
#include "Platform/abi_boxes.h"
#include "Platform/com_ptr.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"

namespace MorvaneData::Storage::impl {

class RowBlock {
public:
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;

    // A block with room for a state, valueCount values, their vector and boxBytes of boxes (a
    // multiple of 8), held by the caller until Release.
    static RowBlock* Make(uint32_t valueCount, uint32_t boxBytes) {
        size_t boxesOffset = VectorOffset(valueCount) + Platform::abi::PlatformVectorSize(valueCount);
        void* memory = ::operator new(boxesOffset + boxBytes);
        return new (memory) RowBlock(static_cast<uint32_t>(boxesOffset));
    }

    // The value at index, made empty; its first reference is the caller's.
    PersistentValue* PlaceValue(uint32_t index) noexcept {
        return Place<PersistentValue>(ValuesOffset() + size_t{index} * sizeof(PersistentValue));
    }

    // The state, made with its values; its first reference is the caller's.
    PersistentState* PlaceState(abi::IMetadataClass* metadata, int32_t status, Platform::com_ptr<ValueVector> values) noexcept {
        return Place<PersistentState>(StateOffset(), metadata, status, std::move(values));
    }

    // The vector of values (taking over their references), counted in owner; throws the
    // platform's failure, the references then still the caller's.
    Platform::com_ptr<Platform::abi::IInspectable> PlaceVector(uint32_t valueCount, abi::IPersistentValue** values,
                                                                Platform::abi::ModuleCounter* owner) {
        static constexpr Platform::abi::GUID kElementIid = Platform::abi::iid_v<abi::IPersistentValue>;
        auto offset = static_cast<uint32_t>(VectorOffset(valueCount));
        // Element pointers of every interface cross as IInspectable pointers of the same value.
        auto* elements = reinterpret_cast<Platform::abi::IInspectable**>(values);
        return PlaceMadeByPlatform([&](Platform::abi::IInspectable** made) {
            return Platform::abi::PlatformCreateVectorOfIn(&m_header, offset, &kElementIid, owner, valueCount, elements, made);
        });
    }

    // A box of payload at boxOffset bytes into the block's boxes, counted in owner; throws the
    // platform's failure.
    Platform::com_ptr<Platform::abi::IInspectable> PlaceBox(uint32_t boxOffset, const Platform::abi::BoxPayload& payload,
                                                             Platform::abi::ModuleCounter* owner) {
        return PlaceMadeByPlatform([&](Platform::abi::IInspectable** made) {
            return Platform::abi::PlatformCreateBoxIn(&m_header, m_boxesOffset + boxOffset, &payload, owner, made);
        });
    }

    // Ends the maker's hold, or (through Free or the header) an object's.
    void Release() noexcept {
        if (m_live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~RowBlock();
            ::operator delete(this);
        }
    }

    // Destroys object and frees its memory as it was allocated: alone (offset 0), or as part of
    // the block that starts offset bytes before it.
    template <class T> static void Free(T* object, uint32_t offset) noexcept {
        if (offset == 0) {
            delete object;
            return;
        }
        auto* block = reinterpret_cast<RowBlock*>(reinterpret_cast<std::byte*>(object) - offset);
        object->~T();
        block->Release();
    }

private:
    explicit RowBlock(uint32_t boxesOffset) noexcept : m_boxesOffset(boxesOffset) {}
    ~RowBlock() = default;

    static void ReleaseThroughHeader(Platform::abi::ObjectBlock* header) noexcept {
        reinterpret_cast<RowBlock*>(header)->Release();
    }

    static constexpr size_t Align(size_t offset, size_t alignment) { return (offset + alignment - 1) / alignment * alignment; }
    static constexpr size_t StateOffset() { return Align(sizeof(RowBlock), alignof(PersistentState)); }
    static constexpr size_t ValuesOffset() {
        return Align(StateOffset() + sizeof(PersistentState), alignof(PersistentValue));
    }
    static constexpr size_t VectorOffset(uint32_t valueCount) {
        return Align(ValuesOffset() + size_t{valueCount} * sizeof(PersistentValue), 8);
    }

    // An object the platform makes in the block: the block counts it first, and takes the count
    // back when the platform refuses (the caller's hold keeps the block meanwhile).
    template <class Create> Platform::com_ptr<Platform::abi::IInspectable> PlaceMadeByPlatform(Create&& create) {
        m_live.fetch_add(1, std::memory_order_relaxed);
        Platform::com_ptr<Platform::abi::IInspectable> made;
        Platform::abi::HRESULT hr = create(made.put());
        if (Platform::abi::Failed(hr)) {
            m_live.fetch_sub(1, std::memory_order_relaxed);
            Platform::ThrowHResult(hr);
        }
        return made;
    }

    template <class T, class... Args> T* Place(size_t offset, Args&&... args) noexcept {
        m_live.fetch_add(1, std::memory_order_relaxed);
        void* slot = reinterpret_cast<std::byte*>(this) + offset;
        return new (slot) T(RowPlace{static_cast<uint32_t>(offset)}, std::forward<Args>(args)...);
    }

    // First, so that the block's address is the header's: a box made here releases through it.
    Platform::abi::ObjectBlock m_header{&ReleaseThroughHeader};
    std::atomic<uint32_t> m_live{1};  // the maker's hold and each object placed
    uint32_t m_boxesOffset;
};
// A standard-layout class is where its first member is: the header's address is the block's.
static_assert(std::is_standard_layout_v<RowBlock>);

}  // namespace MorvaneData::Storage::impl
