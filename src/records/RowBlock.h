// The objects of one row of a read in one allocation: its state and one value per member.
// Each object keeps its own reference count and dies alone, as any object does; the memory goes
// when the last of them is gone. A read makes these objects by the hundred thousand, and an
// allocation for each of them was the largest single cost of reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "Platform/com_ptr.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"

namespace MorvaneData::Storage::impl {

class RowBlock {
public:
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;

    // A block with room for a state and valueCount values, held by the caller until Release.
    static RowBlock* Make(uint32_t valueCount) {
        void* memory = ::operator new(ValuesOffset() + size_t{valueCount} * sizeof(PersistentValue));
        return new (memory) RowBlock();
    }

    // The value at index, made empty; its first reference is the caller's.
    PersistentValue* PlaceValue(uint32_t index) noexcept {
        size_t offset = ValuesOffset() + size_t{index} * sizeof(PersistentValue);
        return Place<PersistentValue>(offset);
    }

    // The state, made with its values; its first reference is the caller's.
    PersistentState* PlaceState(abi::IMetadataClass* metadata, int32_t status, Platform::com_ptr<ValueVector> values) noexcept {
        return Place<PersistentState>(StateOffset(), metadata, status, std::move(values));
    }

    // Ends the maker's hold, or (through Free) an object's.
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
    RowBlock() noexcept = default;
    ~RowBlock() = default;

    static constexpr size_t Align(size_t offset, size_t alignment) { return (offset + alignment - 1) / alignment * alignment; }
    static constexpr size_t StateOffset() { return Align(sizeof(RowBlock), alignof(PersistentState)); }
    static constexpr size_t ValuesOffset() {
        return Align(StateOffset() + sizeof(PersistentState), alignof(PersistentValue));
    }

    template <class T, class... Args> T* Place(size_t offset, Args&&... args) noexcept {
        m_live.fetch_add(1, std::memory_order_relaxed);
        void* slot = reinterpret_cast<std::byte*>(this) + offset;
        return new (slot) T(RowPlace{static_cast<uint32_t>(offset)}, std::forward<Args>(args)...);
    }

    std::atomic<uint32_t> m_live{1};  // the maker's hold and each object placed
};

}  // namespace MorvaneData::Storage::impl
