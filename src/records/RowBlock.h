// The objects of one row of a read in one allocation: its state, one value per member, the
// vector of those values, the boxes of the row's cells and their texts (the vector, the boxes
// and the texts made there by the platform, see ObjectBlock). Each object keeps its own
// reference count and dies alone, as any object does; the memory goes (back to RowMemory) when
// the last of them is gone. A new state the application makes is such a block too, with room for
// its values and their vector (see PersistentState::MakeNew).
// A read makes these objects by the hundred thousand, and an allocation for each of
// them was the largest single cost of reading; placed together they are also read together
// when the row is saved again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/abi_component.h"
#include "Platform/com_ptr.h"
#include "Platform/implements.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/RowMemory.h"

namespace MorvaneData::Storage::impl {

class RowBlock {
public:
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;

    // A block with room for a state, valueCount values, their vector and boxBytes of boxes and
    // texts (a multiple of 8) from boxesOffset on, in memory of the read's reserve. It starts with the
    // maker's hold and one hold for each of the planned objects, so that placing them costs no
    // atomic operation; see RowBlockMaker.
    static RowBlock* Make(size_t boxesOffset, uint32_t boxBytes, uint32_t planned, RowMemory::Reserve& memory) {
        size_t rounded = RowMemory::Rounded(boxesOffset + boxBytes);
        return new (memory.Allocate(rounded)) RowBlock(static_cast<uint32_t>(rounded), planned);
    }

    // The same, in memory of its own (see RowMemory::AllocateOne), for objects made outside a read.
    static RowBlock* MakeAlone(size_t boxesOffset, uint32_t boxBytes, uint32_t planned) {
        size_t rounded = RowMemory::Rounded(boxesOffset + boxBytes);
        return new (RowMemory::AllocateOne(rounded)) RowBlock(static_cast<uint32_t>(rounded), planned);
    }

    // The block an object placed offset bytes into it is part of.
    static RowBlock* Holding(void* object, uint32_t offset) noexcept {
        return reinterpret_cast<RowBlock*>(reinterpret_cast<std::byte*>(object) - offset);
    }

    // The longest text placed in a block; a longer one is a string of its own, so that a block
    // stays within the sizes whose memory is kept for later reads.
    static constexpr size_t kLongestTextInBlock = 512;

    // Where the boxes of a block for valueCount values start.
    static size_t BoxesOffset(uint32_t valueCount) { return VectorOffset(valueCount) + Platform::abi::PlatformVectorSize(valueCount); }

    // The value at index, made empty; its first reference is the caller's.
    PersistentValue* PlaceValue(uint32_t index) noexcept {
        return Place<PersistentValue>(ValuesOffset() + size_t{index} * sizeof(PersistentValue));
    }

    // The state, made with its values; its first reference is the caller's.
    PersistentState* PlaceState(abi::IMetadataClass* metadata, int32_t status, Platform::com_ptr<ValueVector> values) noexcept {
        return Place<PersistentState>(StateOffset(), metadata, status, std::move(values));
    }

    // The vector of values (taking over their references); throws the platform's failure, the
    // references then still the caller's.
    Platform::com_ptr<Platform::abi::IInspectable> PlaceVector(uint32_t valueCount, abi::IPersistentValue** values) {
        static constexpr Platform::abi::GUID kElementIid = Platform::abi::iid_v<abi::IPersistentValue>;
        auto offset = static_cast<uint32_t>(VectorOffset(valueCount));
        // Element pointers of every interface cross as IInspectable pointers of the same value.
        auto* elements = reinterpret_cast<Platform::abi::IInspectable**>(values);
        return PlaceMadeByPlatform([&](Platform::abi::IInspectable** made) {
            return Platform::abi::PlatformCreateVectorOfIn(&m_header, offset, &kElementIid, nullptr, valueCount, elements, made);
        });
    }

    // An empty vector of values with room for valueCount of them; throws the platform's failure.
    Platform::com_ptr<Platform::abi::IInspectable> PlaceEmptyVector(uint32_t valueCount) {
        static constexpr Platform::abi::GUID kElementIid = Platform::abi::iid_v<abi::IPersistentValue>;
        auto offset = static_cast<uint32_t>(VectorOffset(valueCount));
        return PlaceMadeByPlatform([&](Platform::abi::IInspectable** made) {
            return Platform::abi::PlatformCreateEmptyVectorIn(&m_header, offset, &kElementIid, nullptr, valueCount, made);
        });
    }

    // A box of payload at offset bytes into the block; throws the platform's failure.
    Platform::com_ptr<Platform::abi::IInspectable> PlaceBox(uint32_t offset, const Platform::abi::BoxPayload& payload) {
        return PlaceMadeByPlatform([&](Platform::abi::IInspectable** made) {
            return Platform::abi::PlatformCreateBoxIn(&m_header, offset, &payload, nullptr, made);
        });
    }

    // A string of text (not empty) at offset bytes into the block; throws the platform's failure.
    Platform::String PlaceString(uint32_t offset, std::u16string_view text) {
        Platform::String made;
        Platform::CheckHResult(
            Platform::abi::PlatformCreateStringIn(&m_header, offset, text.data(), static_cast<uint32_t>(text.size()), made.put()));
        return made;
    }

    // Ends holds: an object's (through Free or the header), or the maker's with those of the
    // planned objects it never placed.
    void Release(uint32_t holds = 1) noexcept {
        if (m_live.fetch_sub(holds, std::memory_order_acq_rel) == holds) {
            uint32_t rounded = m_bytes;
            this->~RowBlock();
            RowMemory::Free(this, rounded);
            Platform::impl::ModuleRelease(Platform::impl::CurrentModule());
        }
    }

    // Destroys object and frees its memory as it was allocated: alone (offset 0), or as part of
    // the block that starts offset bytes before it, ending the object's hold and unusedHolds
    // more that the object kept for objects it never placed.
    template <class T> static void Free(T* object, uint32_t offset, uint32_t unusedHolds = 0) noexcept {
        if (offset == 0) {
            delete object;
            return;
        }
        RowBlock* block = Holding(object, offset);
        object->~T();
        block->Release(1 + unusedHolds);
    }

private:
    // The block counts once in the module for the platform's objects in it (made without an
    // owner of their own): their end runs the block's release, which is this module's code.
    RowBlock(uint32_t bytes, uint32_t planned) noexcept : m_live(1 + planned), m_bytes(bytes) {
        Platform::impl::ModuleAddRef(Platform::impl::CurrentModule());
    }
    ~RowBlock() = default;

    static void ReleaseThroughHeader(Platform::abi::ObjectBlock* header) noexcept { reinterpret_cast<RowBlock*>(header)->Release(); }

    static constexpr size_t Align(size_t offset, size_t alignment) { return (offset + alignment - 1) / alignment * alignment; }
    static constexpr size_t StateOffset() { return Align(sizeof(RowBlock), alignof(PersistentState)); }
    static constexpr size_t ValuesOffset() { return Align(StateOffset() + sizeof(PersistentState), alignof(PersistentValue)); }
    static constexpr size_t VectorOffset(uint32_t valueCount) {
        return Align(ValuesOffset() + size_t{valueCount} * sizeof(PersistentValue), 8);
    }

    // An object the platform makes in the block, under a planned hold; throws its refusal.
    template <class Create> static Platform::com_ptr<Platform::abi::IInspectable> PlaceMadeByPlatform(Create&& create) {
        Platform::com_ptr<Platform::abi::IInspectable> made;
        Platform::CheckHResult(create(made.put()));
        return made;
    }

    template <class T, class... Args> T* Place(size_t offset, Args&&... args) noexcept {
        void* slot = reinterpret_cast<std::byte*>(this) + offset;
        return new (slot) T(RowPlace{static_cast<uint32_t>(offset)}, std::forward<Args>(args)...);
    }

    // First, so that the block's address is the header's: a box made here releases through it.
    Platform::abi::ObjectBlock m_header{&ReleaseThroughHeader};
    std::atomic<uint32_t> m_live;  // the maker's hold, and one for each planned or placed object
    uint32_t m_bytes;              // as allocated
};
// A standard-layout class is where its first member is: the header's address is the block's.
static_assert(std::is_standard_layout_v<RowBlock>);
// What a row of n members holds before its boxes and texts: this header (16 bytes), the state
// (56), n values (32 each) and their vector (72 and a pointer per value up to 16 values, the
// platform's: see Vector.cpp). A box takes 32 bytes, a text 12 and its UTF-16 characters with
// their NUL, each rounded up to 8 (Boxes.cpp, Strings.cpp).
static_assert(sizeof(RowBlock) == 16);

// The text of a cell as a row block takes it: placed in the block just before its box, or, when
// longer than a block places, a string of its own that the box holds. Any other cell has none.
struct BlockText {
    std::u16string_view chars;  // placed in the block before the box (empty: nothing placed)
    uint32_t stringSize = 0;    // the bytes chars take there
    Platform::String alone;     // a text too long for the block, held until its box holds it

    // Back to no text, keeping nothing.
    void Clear() noexcept {
        chars = {};
        stringSize = 0;
        if (alone.get()) alone = nullptr;
    }
    // Plans text, the string of payload, on a cleared BlockText: payload's string is the
    // string of its own, or null for a text placed in the block (or empty, which needs no
    // placing).
    void Plan(std::u16string_view text, Platform::abi::BoxPayload& payload) {
        payload.string = nullptr;
        if (text.size() > RowBlock::kLongestTextInBlock) {
            alone = Platform::String(text);
            payload.string = alone.get();
        } else if (!text.empty()) {
            chars = text;
            stringSize = Platform::abi::PlatformStringSize(static_cast<uint32_t>(text.size()));
        }
    }
};

// Makes the objects of one row block: each placement is counted here, and when the making ends
// the holds of planned objects that were never placed go back with the maker's own.
class RowBlockMaker {
public:
    RowBlockMaker(uint32_t valueCount, uint32_t boxBytes, uint32_t planned, RowMemory::Reserve& memory)
        : m_boxesOffset(static_cast<uint32_t>(RowBlock::BoxesOffset(valueCount))),
          m_block(RowBlock::Make(m_boxesOffset, boxBytes, planned, memory)),
          m_planned(planned) {}
    // The same in memory of its own, outside a read.
    RowBlockMaker(uint32_t valueCount, uint32_t boxBytes, uint32_t planned)
        : m_boxesOffset(static_cast<uint32_t>(RowBlock::BoxesOffset(valueCount))),
          m_block(RowBlock::MakeAlone(m_boxesOffset, boxBytes, planned)),
          m_planned(planned) {}
    RowBlockMaker(const RowBlockMaker&) = delete;
    RowBlockMaker& operator=(const RowBlockMaker&) = delete;
    ~RowBlockMaker() { m_block->Release(1 + m_planned - m_placed); }

    PersistentValue* PlaceValue(uint32_t index) noexcept { return Counted(m_block->PlaceValue(index)); }
    PersistentState* PlaceState(abi::IMetadataClass* metadata, int32_t status, Platform::com_ptr<ValueVector> values) noexcept {
        return Counted(m_block->PlaceState(metadata, status, std::move(values)));
    }
    Platform::com_ptr<Platform::abi::IInspectable> PlaceVector(uint32_t valueCount, abi::IPersistentValue** values) {
        return Counted(m_block->PlaceVector(valueCount, values));
    }
    Platform::com_ptr<Platform::abi::IInspectable> PlaceEmptyVector(uint32_t valueCount) {
        return Counted(m_block->PlaceEmptyVector(valueCount));
    }
    // Planned holds given to a placed object, which places their objects later or ends them.
    void HandOver(uint32_t holds) noexcept { m_placed += holds; }
    Platform::com_ptr<Platform::abi::IInspectable> PlaceBox(uint32_t boxOffset, const Platform::abi::BoxPayload& payload) {
        return Counted(m_block->PlaceBox(m_boxesOffset + boxOffset, payload));
    }
    Platform::String PlaceString(uint32_t boxOffset, std::u16string_view text) {
        return Counted(m_block->PlaceString(m_boxesOffset + boxOffset, text));
    }
    // The box of payload with its text placed before it as planned: the text at boxOffset, the
    // box right after it.
    Platform::com_ptr<Platform::abi::IInspectable> PlaceBox(uint32_t boxOffset, const BlockText& text,
                                                            const Platform::abi::BoxPayload& payload) {
        if (text.stringSize == 0) return PlaceBox(boxOffset, payload);
        Platform::String placed = PlaceString(boxOffset, text.chars);
        Platform::abi::BoxPayload withText = payload;
        withText.string = placed.get();
        return PlaceBox(boxOffset + text.stringSize, withText);
    }

private:
    template <class T> T Counted(T placed) noexcept {
        ++m_placed;
        return placed;
    }

    uint32_t m_boxesOffset;
    RowBlock* m_block;
    uint32_t m_planned;
    uint32_t m_placed = 0;
};

}  // namespace MorvaneData::Storage::impl
