// The element array of a vector: pointers in storage that is either room in the vector's own
// allocation (a vector made full with up to kMaxRoom elements: the values of a read row, each
// set in one allocation with its vector) or a heap array grown by doubling. It holds pointers
// only: the vector takes and drops the references. The array's address carries in its lowest
// bit whether it is room, so that the store is two words (a vector is made for every read row).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/abi.h"

namespace Platform::abi {

class ElementStore {
public:
    using Element = IInspectable*;
    static constexpr uint32_t kMaxRoom = 16;

    // What TakeAll hands out: a heap array as it was, or a copy of the elements in the room.
    struct Taken;

    ElementStore() noexcept = default;
    // Starts in room (count <= kMaxRoom elements, already there); the store never frees room.
    ElementStore(Element* room, uint32_t count) noexcept : ElementStore(room, count, count) {}
    // Starts in room for capacity elements (<= kMaxRoom), count of them already there.
    ElementStore(Element* room, uint32_t count, uint32_t capacity) noexcept
        : m_tagged(reinterpret_cast<uintptr_t>(room) | kRoomBit), m_size(count), m_capacity(capacity) {}
    ElementStore(const ElementStore&) = delete;
    ElementStore& operator=(const ElementStore&) = delete;
    ~ElementStore() { FreeHeap(); }

    uint32_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    Element* begin() const noexcept { return Data(); }
    Element* end() const noexcept { return Data() + m_size; }
    Element& operator[](uint32_t index) const noexcept { return Data()[index]; }

    // Inserts before index (<= size). False when there is no memory for it; nothing changes then.
    bool Insert(uint32_t index, Element element) noexcept {
        if (m_size == m_capacity && !Reserve(std::max<uint32_t>(4, m_capacity * 2))) return false;
        Element* data = Data();
        std::memmove(data + index + 1, data + index, sizeof(Element) * (m_size - index));
        data[index] = element;
        ++m_size;
        return true;
    }
    void Erase(uint32_t index) noexcept {
        Element* data = Data();
        std::memmove(data + index, data + index + 1, sizeof(Element) * (m_size - index - 1));
        --m_size;
    }
    void PopBack() noexcept { --m_size; }

    // Room for count elements; false without memory, with nothing changed.
    bool Reserve(uint32_t count) noexcept {
        if (count <= m_capacity) return true;
        auto* grown = static_cast<Element*>(std::malloc(sizeof(Element) * count));
        if (!grown) return false;
        if (m_size > 0) std::memcpy(grown, Data(), sizeof(Element) * m_size);
        FreeHeap();
        m_tagged = reinterpret_cast<uintptr_t>(grown);
        m_capacity = count;
        return true;
    }

    // Empties the store into out without allocating.
    inline void TakeAll(Taken& out) noexcept;

    // Takes over the heap array of other (never in room), which is left empty; the store must
    // be empty.
    void TakeOver(ElementStore& other) noexcept {
        FreeHeap();
        m_tagged = other.m_tagged;
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_tagged = 0;
        other.m_size = other.m_capacity = 0;
    }

private:
    static constexpr uintptr_t kRoomBit = 1;  // element arrays are aligned to pointers

    Element* Data() const noexcept { return reinterpret_cast<Element*>(m_tagged & ~kRoomBit); }
    bool InRoom() const noexcept { return (m_tagged & kRoomBit) != 0; }
    void FreeHeap() noexcept {
        if (!InRoom()) std::free(Data());
    }

    uintptr_t m_tagged = 0;  // the array's address, kRoomBit set for room
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};
static_assert(sizeof(ElementStore) == 16);

struct ElementStore::Taken {
    ElementStore heap;
    Element room[kMaxRoom];
    uint32_t roomCount = 0;

    template <class F> void ForEach(F&& f) const {
        for (Element e : heap) f(e);
        for (uint32_t i = 0; i < roomCount; ++i) f(room[i]);
    }
};

inline void ElementStore::TakeAll(Taken& out) noexcept {
    if (InRoom()) {
        std::memcpy(out.room, Data(), sizeof(Element) * m_size);
        out.roomCount = m_size;
        m_size = 0;  // the room stays, for elements added later
        return;
    }
    out.heap.TakeOver(*this);
}

}  // namespace Platform::abi
