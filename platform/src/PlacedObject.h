// Objects the platform makes either in memory of their own or at an offset in a caller's
// ObjectBlock (the texts, boxes and vectors of a read row). Each remembers its offset, 0 for
// memory of its own, and is freed as it was placed: its own memory goes back to the allocator,
// while an object of a block ends its hold on the block instead, the block's owner freeing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "Platform/abi_component.h"

namespace Platform::abi {

inline void DeleteOwnMemory(void* memory) noexcept { ::operator delete(memory); }

// Destroys object and frees it as placed: freeOwn(object) for an object with memory of its own
// (blockOffset 0), else the release of the block blockOffset bytes before it.
template <class T> void FreeAsPlaced(T* object, uint32_t blockOffset, void (*freeOwn)(void*) noexcept = DeleteOwnMemory) noexcept {
    ObjectBlock* block = blockOffset == 0 ? nullptr : reinterpret_cast<ObjectBlock*>(reinterpret_cast<std::byte*>(object) - blockOffset);
    object->~T();
    if (block) block->release(block);
    else freeOwn(object);
}

}  // namespace Platform::abi
