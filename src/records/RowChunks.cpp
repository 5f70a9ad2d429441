#include "records/RowChunks.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "records/KeptChunks.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace MorvaneData::Storage::impl {

namespace {

// The count at the start of every chunk: its blocks not yet given back, plus kCarverHold while
// a carver or the spare holds it. A chunk has fewer blocks than the hold, so the count cannot
// reach zero while it is held, however many of its carved blocks are freed before they are
// published.
struct ChunkHeader {
    std::atomic<uint32_t> live;
};
constexpr uint32_t kCarverHold = uint32_t{1} << 30;
static_assert(RowChunks::kChunkBytes / 16 < kCarverHold);
static_assert(sizeof(ChunkHeader) <= RowChunks::kFirstBlock);

constinit std::atomic<size_t> g_mappedBytes{0};
constinit std::atomic<bool> g_failMaps{false};
constinit std::atomic<uint64_t> g_maps{0};

// Trivially destructible: blocks freed while the module is torn down still find it.
struct Spare {
    std::mutex lock;
    RowChunks::Carver carver;
    RowChunks::Carver alone;  // objects made outside a read: apart, not to take a read's spare
    bool closed = false;
};
constinit Spare g_spare;

ChunkHeader* HeaderOf(const void* inside) noexcept {
    return reinterpret_cast<ChunkHeader*>(reinterpret_cast<uintptr_t>(inside) & ~uintptr_t{RowChunks::kChunkBytes - 1});
}

void Unmap(ChunkHeader* header) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // The system may map the range again for anyone: it must not stay poisoned.
    ASAN_UNPOISON_MEMORY_REGION(header, RowChunks::kChunkBytes);
#endif
    munmap(header, RowChunks::kChunkBytes);
    g_mappedBytes.fetch_sub(RowChunks::kChunkBytes, std::memory_order_relaxed);
}

void UnmapAll(const KeptChunks::Dropped& dropped) noexcept {
    for (size_t i = 0; i < dropped.count; ++i) Unmap(static_cast<ChunkHeader*>(dropped.chunks[i]));
}

// A chunk starts (or starts again, out of the kept ones) with the hold of its first carver.
ChunkHeader* Begin(ChunkHeader* header) noexcept {
    new (header) ChunkHeader{kCarverHold};
#if defined(__SANITIZE_ADDRESS__)
    // Blocks are handed out of this range: their pointers to the heap keep what they point at.
    __lsan_register_root_region(header, RowChunks::kChunkBytes);
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<std::byte*>(header) + RowChunks::kFirstBlock,
                              RowChunks::kChunkBytes - RowChunks::kFirstBlock);
#endif
    return header;
}

// The end of a chunk whose blocks are all given back: kept for the next chunk asked for
// (KeptChunks.cpp) or, past what is kept, given back to the system.
void Retire(ChunkHeader* header) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // Nothing in it is live: what its freed blocks still point at must not count as reachable.
    __lsan_unregister_root_region(header, RowChunks::kChunkBytes);
#endif
    KeptChunks::Dropped dropped;
    KeptChunks::Keep(header, dropped);
    UnmapAll(dropped);
}

// count more blocks not given back (as unsigned arithmetic: the hold's end is a subtraction).
void AddToCount(ChunkHeader* header, uint32_t count) noexcept {
    if (header->live.fetch_add(count, std::memory_order_acq_rel) + count == 0) Retire(header);
}

// kChunkBytes from the system, aligned to their size: twice that mapped, and the ends beyond
// the aligned part given back.
void* MapFromSystem() {
    constexpr size_t kSize = RowChunks::kChunkBytes;
    if (g_failMaps.load(std::memory_order_relaxed)) throw std::bad_alloc();
    void* mapped = mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = (start + kSize - 1) & ~uintptr_t{kSize - 1};
    if (aligned > start) munmap(mapped, aligned - start);
    if (aligned + kSize < start + 2 * kSize) munmap(reinterpret_cast<void*>(aligned + kSize), start + 2 * kSize - aligned - kSize);
    auto* chunk = reinterpret_cast<void*>(aligned);
#if MORVANE_ROW_CHUNKS_HUGE_PAGES
    // One fault per chunk where the system gives huge pages on request, in place of one per page.
    madvise(chunk, kSize, MADV_HUGEPAGE);
#endif
    g_mappedBytes.fetch_add(kSize, std::memory_order_relaxed);
    g_maps.fetch_add(1, std::memory_order_relaxed);
    return chunk;
}

// A chunk to carve: the one kept last, else a new one from the system.
ChunkHeader* MapChunk() {
    KeptChunks::Dropped dropped;
    void* kept = KeptChunks::Take(dropped);
    UnmapAll(dropped);
    return Begin(static_cast<ChunkHeader*>(kept ? kept : MapFromSystem()));
}

size_t Room(const RowChunks::Carver& carver) noexcept { return static_cast<size_t>(carver.end - carver.next); }

// Publishes the carver's blocks and ends its hold; the carver is left empty.
void Release(RowChunks::Carver& carver) noexcept {
    if (!carver.end) return;
    ChunkHeader* header = HeaderOf(carver.end - 1);
    uint32_t carved = carver.carved;
    carver = RowChunks::Carver{};
    AddToCount(header, carved - kCarverHold);
}

void Start(RowChunks::Carver& carver, ChunkHeader* header) noexcept {
    auto* start = reinterpret_cast<std::byte*>(header);
    carver = RowChunks::Carver{start + RowChunks::kFirstBlock, start + RowChunks::kChunkBytes, 0};
}

void* CarveFrom(RowChunks::Carver& carver, size_t bytes) noexcept {
    void* block = carver.next;
    carver.next += bytes;
    ++carver.carved;
    return block;
}

}  // namespace

void* RowChunks::Carve(Carver& carver, size_t bytes) {
    if (Room(carver) >= bytes) return CarveFrom(carver, bytes);
    Release(carver);
    {
        std::lock_guard guard(g_spare.lock);
        if (Room(g_spare.carver) >= bytes) std::swap(carver, g_spare.carver);
    }
    if (!carver.end) Start(carver, MapChunk());
    return CarveFrom(carver, bytes);
}

void RowChunks::Park(Carver& carver) noexcept {
    if (!carver.end) return;
    {
        std::lock_guard guard(g_spare.lock);
        if (!g_spare.closed && Room(carver) > Room(g_spare.carver)) std::swap(carver, g_spare.carver);
    }
    Release(carver);
}

void* RowChunks::CarveAlone(size_t bytes) {
    std::lock_guard guard(g_spare.lock);
    if (g_spare.closed) {  // the module is going: a chunk of its own, not kept
        Carver alone;
        Start(alone, MapChunk());
        void* block = CarveFrom(alone, bytes);
        Release(alone);
        return block;
    }
    if (Room(g_spare.alone) < bytes) {
        ChunkHeader* header = MapChunk();  // the old one is let go only once a new one is had
        Release(g_spare.alone);
        Start(g_spare.alone, header);
    }
    return CarveFrom(g_spare.alone, bytes);
}

void RowChunks::GiveBack(void* block) noexcept { AddToCount(HeaderOf(block), ~uint32_t{0}); }

void RowChunks::ReleaseSpare(bool close) noexcept {
    Carver spare, alone;
    {
        std::lock_guard guard(g_spare.lock);
        std::swap(spare, g_spare.carver);
        std::swap(alone, g_spare.alone);
        if (close) g_spare.closed = true;
    }
    Release(spare);
    Release(alone);
    KeptChunks::Dropped dropped;
    KeptChunks::Release(close, dropped);
    UnmapAll(dropped);
}

size_t RowChunks::MappedBytes() noexcept { return g_mappedBytes.load(std::memory_order_relaxed); }

size_t RowChunks::KeptBytes() noexcept { return KeptChunks::Count() * kChunkBytes; }

uint64_t RowChunks::TEST_Maps() noexcept { return g_maps.load(std::memory_order_relaxed); }

void RowChunks::TEST_FailMaps(bool fail) noexcept { g_failMaps.store(fail, std::memory_order_relaxed); }

}  // namespace MorvaneData::Storage::impl
