// The element array of a vector: pointers in storage that is either room in the vector's own
// allocation (a vector made full with up to kMaxRoom elements: the values of a read row, each
// set in one allocation with its vector) or a heap array grown by doubling. It holds pointers
// only: the vector takes and drops the references.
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
        : m_data(room), m_size(count), m_capacity(capacity), m_inRoom(true) {}
    ElementStore(const ElementStore&) = delete;
    ElementStore& operator=(const ElementStore&) = delete;
    ~ElementStore() { FreeHeap(); }

    uint32_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    Element* begin() const noexcept { return m_data; }
    Element* end() const noexcept { return m_data + m_size; }
    Element& operator[](uint32_t index) const noexcept { return m_data[index]; }

    // Inserts before index (<= size). False when there is no memory for it; nothing changes then.
    bool Insert(uint32_t index, Element element) noexcept {
        if (m_size == m_capacity && !Reserve(std::max<uint32_t>(4, m_capacity * 2))) return false;
        std::memmove(m_data + index + 1, m_data + index, sizeof(Element) * (m_size - index));
        m_data[index] = element;
        ++m_size;
        return true;
    }
    void Erase(uint32_t index) noexcept {
        std::memmove(m_data + index, m_data + index + 1, sizeof(Element) * (m_size - index - 1));
        --m_size;
    }
    void PopBack() noexcept { --m_size; }

    // Room for count elements; false without memory, with nothing changed.
    bool Reserve(uint32_t count) noexcept {
        if (count <= m_capacity) return true;
        auto* grown = static_cast<Element*>(std::malloc(sizeof(Element) * count));
        if (!grown) return false;
        if (m_size > 0) std::memcpy(grown, m_data, sizeof(Element) * m_size);
        FreeHeap();
        m_data = grown;
        m_capacity = count;
        m_inRoom = false;
        return true;
    }

    // Empties the store into out without allocating.
    inline void TakeAll(Taken& out) noexcept;

    // Takes over the heap array of other (never in room), which is left empty; the store must
    // be empty.
    void TakeOver(ElementStore& other) noexcept {
        FreeHeap();
        m_data = other.m_data;
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        m_inRoom = false;
        other.m_data = nullptr;
        other.m_size = other.m_capacity = 0;
    }

private:
    void FreeHeap() noexcept {
        if (!m_inRoom) std::free(m_data);
    }

    Element* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
    bool m_inRoom = false;
};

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
    if (m_inRoom) {
        std::memcpy(out.room, m_data, sizeof(Element) * m_size);
        out.roomCount = m_size;
        m_size = 0;  // the room stays, for elements added later
        return;
    }
    out.heap.TakeOver(*this);
}

}  // namespace Platform::abi
