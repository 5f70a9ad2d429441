// Hints that ask the processor for memory a little before it is used.
//
// A save walks its states by the hundred thousand, each in memory of its own that is long out of
// the caches by then, and takes and ends a reference on each. An atomic operation on a line not
// yet fetched waits for it with nothing else running, one state after another. A walk that asks
// for the states a few places ahead has their lines arrive while it works on the ones before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

inline constexpr size_t kCacheLine = 64;

// The lines of the bytes bytes from address on, to be written. A hint: nothing is read, and an
// address of no memory is no fault.
inline void PrefetchBytes(const void* address, size_t bytes) noexcept {
    auto first = reinterpret_cast<uintptr_t>(address);
    for (uintptr_t line = first; line < first + bytes; line += kCacheLine) __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
}

// Asks for the object kListAhead places after index in list, if there is one: a walk over the
// list that calls this at each place has each object's first line in the caches when it gets there.
inline constexpr size_t kListAhead = 8;
template <class I> void PrefetchAhead(const std::vector<Platform::com_ptr<I>>& list, size_t index) noexcept {
    if (index + kListAhead < list.size()) __builtin_prefetch(list[index + kListAhead].get(), 1);
}

// Releases the references of list from its first to its last, each object asked for ahead
// (PrefetchAhead); the list is then empty.
template <class I> void ReleaseInOrder(std::vector<Platform::com_ptr<I>>& list) noexcept {
    for (size_t i = 0; i < list.size(); ++i) {
        PrefetchAhead(list, i);
        list[i] = nullptr;
    }
    list.clear();
}

}  // namespace MorvaneData::Storage::impl
