#include "records/RowMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace MorvaneData::Storage::impl {

namespace {

constexpr size_t kShelfCount = RowMemory::kLargestKept / RowMemory::kStep;  // shelf i: blocks of (i + 1) steps

// Critical sections here are a few loads and stores; a held lock is waited for by yielding.
class ShelfLock {
public:
    void lock() noexcept {
        while (m_held.exchange(true, std::memory_order_acquire))
            while (m_held.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() noexcept { m_held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_held{false};
};

// The blocks of one size, as an array of their addresses: a read takes the last kBatch of them
// without touching the blocks, and uses them in the order they were freed, so that the rows it
// makes lie in memory much as the ones before them did.
struct Shelf {
    void** blocks = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

// Trivially destructible and set up before any code runs, so that a block freed while the
// module is being torn down still finds the shelves (closed by then) and goes straight back.
struct Shelves {
    ShelfLock lock;
    Shelf shelves[kShelfCount];
    size_t keptBytes = 0;
    bool closed = false;
};
constinit Shelves g_shelves;

constexpr size_t ShelfIndex(size_t rounded) { return rounded / RowMemory::kStep - 1; }
constexpr size_t ShelfSize(size_t index) { return (index + 1) * RowMemory::kStep; }

// Under AddressSanitizer a kept block is poisoned, so that a use after the block's end is
// still reported.
void Hide([[maybe_unused]] void* block, [[maybe_unused]] size_t rounded) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block, rounded);
#endif
}
void Show([[maybe_unused]] void* block, [[maybe_unused]] size_t rounded) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, rounded);
#endif
}

void GiveUp(void* const* blocks, size_t count, size_t rounded) noexcept {
    for (size_t i = 0; i < count; ++i) {
        Show(blocks[i], rounded);
        ::operator delete(blocks[i]);
    }
}

// Room for count more blocks on shelf, under the lock; false when there is none to be had.
bool MakeRoom(Shelf& shelf, size_t count) noexcept {
    if (shelf.count + count <= shelf.capacity) return true;
    size_t capacity = shelf.capacity ? shelf.capacity * 2 : 1024;
    while (capacity < shelf.count + count) capacity *= 2;
    void* grown = std::realloc(static_cast<void*>(shelf.blocks), capacity * sizeof(void*));
    if (!grown) return false;
    shelf.blocks = static_cast<void**>(grown);
    shelf.capacity = capacity;
    return true;
}

// Puts count blocks of rounded bytes on their shelf, as far as the limit allows; the caller
// frees those it is told were not kept (the first *unkept of them).
size_t Keep(void* const* blocks, size_t count, size_t rounded) noexcept {
    Shelf& shelf = g_shelves.shelves[ShelfIndex(rounded)];
    if (g_shelves.closed || g_shelves.keptBytes + count * rounded > RowMemory::kKeptLimit || !MakeRoom(shelf, count))
        return 0;
    for (size_t i = 0; i < count; ++i) Hide(blocks[i], rounded);
    std::memcpy(shelf.blocks + shelf.count, blocks, count * sizeof(void*));
    shelf.count += count;
    g_shelves.keptBytes += count * rounded;
    return count;
}

// Empties every shelf (closing them for good when the module ends).
void EmptyShelves(bool close) noexcept {
    Shelf taken[kShelfCount];
    {
        std::lock_guard guard(g_shelves.lock);
        for (size_t i = 0; i < kShelfCount; ++i) {
            taken[i] = g_shelves.shelves[i];
            g_shelves.shelves[i] = Shelf{};
        }
        g_shelves.keptBytes = 0;
        if (close) g_shelves.closed = true;
    }
    for (size_t i = 0; i < kShelfCount; ++i) {
        GiveUp(taken[i].blocks, taken[i].count, ShelfSize(i));
        std::free(static_cast<void*>(taken[i].blocks));
    }
}

// Runs when the module is unloaded (or the process ends): nothing is kept past that.
struct CloseAtUnload {
    ~CloseAtUnload() { EmptyShelves(true); }
} g_closeAtUnload;

}  // namespace

void* RowMemory::Reserve::Allocate(size_t rounded) {
    if (rounded > kLargestKept) return ::operator new(rounded);
    Batch& batch = m_batches[ShelfIndex(rounded)];
    if (batch.next == batch.count) {
        batch.next = batch.count = 0;
        std::lock_guard guard(g_shelves.lock);
        Shelf& shelf = g_shelves.shelves[ShelfIndex(rounded)];
        size_t taken = shelf.count < kBatch ? shelf.count : kBatch;
        if (taken > 0) {
            shelf.count -= taken;
            std::memcpy(batch.blocks, shelf.blocks + shelf.count, taken * sizeof(void*));
            batch.count = static_cast<uint32_t>(taken);
            g_shelves.keptBytes -= taken * rounded;
        }
    }
    if (batch.next == batch.count) return ::operator new(rounded);
    void* block = batch.blocks[batch.next++];
    Show(block, rounded);
    return block;
}

// What a read did not use goes back on the shelves, as far as they have room.
RowMemory::Reserve::~Reserve() {
    for (size_t i = 0; i < kShelfCount; ++i) {
        Batch& batch = m_batches[i];
        size_t left = batch.count - batch.next;
        if (left == 0) continue;
        size_t kept;
        {
            std::lock_guard guard(g_shelves.lock);
            kept = Keep(batch.blocks + batch.next, left, ShelfSize(i));
        }
        if (kept == 0) GiveUp(batch.blocks + batch.next, left, ShelfSize(i));
    }
}

void RowMemory::Free(void* block, size_t rounded) noexcept {
    if (rounded <= kLargestKept) {
        std::lock_guard guard(g_shelves.lock);
        if (Keep(&block, 1, rounded)) return;
    }
    ::operator delete(block);
}

size_t RowMemory::KeptBytes() noexcept {
    std::lock_guard guard(g_shelves.lock);
    return g_shelves.keptBytes;
}

void RowMemory::Trim() noexcept { EmptyShelves(false); }

}  // namespace MorvaneData::Storage::impl
