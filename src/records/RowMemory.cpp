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

// shelf i: blocks of (i + 1) steps less the allocator's header
constexpr size_t kShelfCount = (RowMemory::kLargestKept + RowMemory::kAllocatorHeader) / RowMemory::kStep;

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

// The blocks of one size, as an array of their addresses in the order they were freed. A read
// takes the earliest freed first, a batch at a time and without touching the blocks, so that
// the rows it makes lie in memory in the order of the rows before them (in a read's order, for
// the usual result freed from its first row to its last): walking them again, as a save of
// those rows does, then reads memory in one direction.
struct Shelf {
    void** blocks = nullptr;
    size_t first = 0;  // blocks[first] to blocks[end - 1] are on the shelf
    size_t end = 0;
    size_t capacity = 0;
    uint64_t lastUse = 0;  // when a block was last put on it or taken from it

    size_t Size() const noexcept { return end - first; }

    size_t TakeEarliest(void** out, size_t count) noexcept {
        size_t taken = Size() < count ? Size() : count;
        if (taken == 0) return 0;
        std::memcpy(out, blocks + first, taken * sizeof(void*));
        first += taken;
        if (first == end) first = end = 0;
        return taken;
    }

    void* TakeLatest() noexcept {
        void* block = blocks[--end];
        if (first == end) first = end = 0;
        return block;
    }

    // False when there is no room to be had for count more.
    bool Append(void* const* added, size_t count) noexcept {
        if (end + count > capacity && first > 0) {
            std::memmove(blocks, blocks + first, Size() * sizeof(void*));
            end -= first;
            first = 0;
        }
        if (end + count > capacity) {
            size_t grown = capacity ? capacity * 2 : 1024;
            while (grown < end + count) grown *= 2;
            void* moved = std::realloc(static_cast<void*>(blocks), grown * sizeof(void*));
            if (!moved) return false;
            blocks = static_cast<void**>(moved);
            capacity = grown;
        }
        std::memcpy(blocks + end, added, count * sizeof(void*));
        end += count;
        return true;
    }
};

// Trivially destructible and set up before any code runs, so that a block freed while the
// module is being torn down still finds the shelves (closed by then) and goes straight back.
struct Shelves {
    ShelfLock lock;
    Shelf shelves[kShelfCount];
    size_t keptBytes = 0;
    uint64_t clock = 0;
    bool closed = false;
    // The shelf last found used longest ago, and its lastUse then: it stays the oldest while it
    // keeps that use and has blocks, for a shelf's use only ever becomes the newest.
    size_t oldest = kShelfCount;
    uint64_t oldestUse = 0;
};
constinit Shelves g_shelves;

constexpr size_t ShelfIndex(size_t rounded) { return (rounded + RowMemory::kAllocatorHeader) / RowMemory::kStep - 1; }
constexpr size_t ShelfSize(size_t index) { return (index + 1) * RowMemory::kStep - RowMemory::kAllocatorHeader; }
static_assert(ShelfSize(ShelfIndex(RowMemory::Rounded(1))) == RowMemory::Rounded(1));
static_assert(ShelfIndex(RowMemory::kLargestKept) == kShelfCount - 1);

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

// Blocks back to their chunks, out of bounds under AddressSanitizer until the chunk goes.
void GiveUp(void* const* blocks, size_t count, size_t rounded) noexcept {
    for (size_t i = 0; i < count; ++i) {
        Hide(blocks[i], rounded);
        RowChunks::GiveBack(blocks[i]);
    }
}

// A new block of rounded bytes (at most kLargestKept) from carver's chunk.
void* Carved(RowChunks::Carver& carver, size_t rounded) {
    void* block = RowChunks::Carve(carver, rounded + RowMemory::kAllocatorHeader);
    Show(block, rounded);
    return block;
}

// Blocks taken off the shelves under the lock, to be freed once it is let go.
struct Evicted {
    static constexpr size_t kCapacity = kShelfCount;  // the largest block in the smallest
    size_t count = 0;
    void* blocks[kCapacity];
    size_t sizes[kCapacity];

    ~Evicted() {
        for (size_t i = 0; i < count; ++i) GiveUp(&blocks[i], 1, sizes[i]);
    }
};

// The non-empty shelf other than the one at index used longest ago, or kShelfCount for none.
// Past the limit every block kept makes way for one, so the answer is kept for the next ask: it
// holds while that shelf keeps its use, as long as the shelf at index is then used (made the
// newest), which Keep sees to.
size_t OldestShelfBut(size_t index) noexcept {
    size_t hint = g_shelves.oldest;
    if (hint != index && hint < kShelfCount && g_shelves.shelves[hint].Size() > 0 && g_shelves.shelves[hint].lastUse == g_shelves.oldestUse)
        return hint;
    size_t oldest = kShelfCount;
    for (size_t i = 0; i < kShelfCount; ++i) {
        const Shelf& shelf = g_shelves.shelves[i];
        if (i != index && shelf.Size() > 0 && (oldest == kShelfCount || shelf.lastUse < g_shelves.shelves[oldest].lastUse)) oldest = i;
    }
    if (oldest < kShelfCount) {
        g_shelves.oldest = oldest;
        g_shelves.oldestUse = g_shelves.shelves[oldest].lastUse;
    }
    return oldest;
}

// Makes bytes more fit under the limit, taking blocks off the shelves used longest ago (never
// off the one at index): the memory of rows of a class no longer read must not keep out the
// rows of the classes read now. False when that room cannot be had.
bool MakeRoomUnderLimit(size_t bytes, size_t index, Evicted& evicted) noexcept {
    if (g_shelves.keptBytes + bytes <= RowMemory::kKeptLimit) return true;
    // The shelf at index keeps its blocks: past the limit with them alone, no room can be made.
    if (g_shelves.shelves[index].Size() * ShelfSize(index) + bytes > RowMemory::kKeptLimit) return false;
    while (g_shelves.keptBytes + bytes > RowMemory::kKeptLimit) {
        size_t oldest = OldestShelfBut(index);
        if (oldest == kShelfCount) return false;
        Shelf& shelf = g_shelves.shelves[oldest];
        while (shelf.Size() > 0 && g_shelves.keptBytes + bytes > RowMemory::kKeptLimit) {
            if (evicted.count == Evicted::kCapacity) return false;
            evicted.blocks[evicted.count] = shelf.TakeLatest();
            evicted.sizes[evicted.count++] = ShelfSize(oldest);
            g_shelves.keptBytes -= ShelfSize(oldest);
        }
    }
    return true;
}

// Puts count blocks of rounded bytes on their shelf, under the lock; false when they cannot be
// kept (the caller then frees them).
bool Keep(void* const* blocks, size_t count, size_t rounded, Evicted& evicted) noexcept {
    size_t index = ShelfIndex(rounded);
    Shelf& shelf = g_shelves.shelves[index];
    if (g_shelves.closed || !MakeRoomUnderLimit(count * rounded, index, evicted) || !shelf.Append(blocks, count)) {
        g_shelves.oldest = kShelfCount;  // the shelf at index may be older than the one found
        return false;
    }
    for (size_t i = 0; i < count; ++i) Hide(blocks[i], rounded);
    shelf.lastUse = ++g_shelves.clock;
    g_shelves.keptBytes += count * rounded;
    return true;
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
        GiveUp(taken[i].blocks + taken[i].first, taken[i].Size(), ShelfSize(i));
        std::free(static_cast<void*>(taken[i].blocks));
    }
    RowChunks::ReleaseSpare(close);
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
        size_t taken = shelf.TakeEarliest(batch.blocks, kBatch);
        if (taken > 0) {
            batch.count = static_cast<uint32_t>(taken);
            g_shelves.keptBytes -= taken * rounded;
            shelf.lastUse = ++g_shelves.clock;
        }
    }
    if (batch.next == batch.count) return Carved(m_carver, rounded);
    void* block = batch.blocks[batch.next++];
    Show(block, rounded);
    return block;
}

void* RowMemory::AllocateOne(size_t rounded) {
    if (rounded <= kLargestKept) {
        void* block = nullptr;
        {
            std::lock_guard guard(g_shelves.lock);
            Shelf& shelf = g_shelves.shelves[ShelfIndex(rounded)];
            if (shelf.TakeEarliest(&block, 1) == 1) {
                g_shelves.keptBytes -= rounded;
                shelf.lastUse = ++g_shelves.clock;
            }
        }
        if (block) {
            Show(block, rounded);
            return block;
        }
        block = RowChunks::CarveAlone(rounded + kAllocatorHeader);
        Show(block, rounded);
        return block;
    }
    return ::operator new(rounded);
}

// What a read did not use goes back on the shelves, as far as they have room.
RowMemory::Reserve::~Reserve() {
    for (size_t i = 0; i < kShelfCount; ++i) {
        Batch& batch = m_batches[i];
        size_t left = batch.count - batch.next;
        if (left == 0) continue;
        Evicted evicted;
        bool kept;
        {
            std::lock_guard guard(g_shelves.lock);
            kept = Keep(batch.blocks + batch.next, left, ShelfSize(i), evicted);
        }
        if (!kept) GiveUp(batch.blocks + batch.next, left, ShelfSize(i));
    }
    RowChunks::Park(m_carver);
}

void RowMemory::Free(void* block, size_t rounded) noexcept {
    if (rounded <= kLargestKept) {
        Evicted evicted;
        {
            std::lock_guard guard(g_shelves.lock);
            if (Keep(&block, 1, rounded, evicted)) return;
        }
        GiveUp(&block, 1, rounded);
        return;
    }
    ::operator delete(block);
}

size_t RowMemory::KeptBytes() noexcept {
    std::lock_guard guard(g_shelves.lock);
    return g_shelves.keptBytes;
}

void RowMemory::Trim() noexcept { EmptyShelves(false); }

}  // namespace MorvaneData::Storage::impl
