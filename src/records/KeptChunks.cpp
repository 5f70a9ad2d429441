#include "records/KeptChunks.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "records/RowChunks.h"

namespace MorvaneData::Storage::impl {

namespace {

// The kept chunks as a stack: the chunk kept last on top, taken first. Only the top is ever
// taken, so the times they were kept rise from the bottom up, and the idle ones are at the
// bottom. Trivially destructible, so that a chunk emptied while the module is torn down still
// finds it (closed by then).
struct Kept {
    std::mutex lock;
    size_t count = 0;
    void* chunks[KeptChunks::kLimit] = {};
    uint64_t keptAt[KeptChunks::kLimit] = {};
    bool closed = false;
};
constinit Kept g_kept;

// Once a test moves the clock, it stands still but for the test's moves.
constinit std::atomic<bool> g_testClock{false};
constinit std::atomic<uint64_t> g_testNow{0};
constinit std::atomic<size_t> g_limit{KeptChunks::kLimit};

uint64_t SystemNow() noexcept {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

uint64_t Now() noexcept {
    if (g_testClock.load(std::memory_order_relaxed)) return g_testNow.load(std::memory_order_relaxed);
    return SystemNow();
}

void Drop(void* chunk, KeptChunks::Dropped& dropped) noexcept { dropped.chunks[dropped.count++] = chunk; }

// Under the lock: the chunks kept for kIdleNanoseconds or longer go (from the bottom).
void DropIdle(uint64_t now, KeptChunks::Dropped& dropped) noexcept {
    size_t idle = 0;
    while (idle < g_kept.count && now - g_kept.keptAt[idle] >= KeptChunks::kIdleNanoseconds) Drop(g_kept.chunks[idle++], dropped);
    if (idle == 0) return;
    g_kept.count -= idle;
    std::memmove(g_kept.chunks, g_kept.chunks + idle, g_kept.count * sizeof(void*));
    std::memmove(g_kept.keptAt, g_kept.keptAt + idle, g_kept.count * sizeof(uint64_t));
}

}  // namespace

void* KeptChunks::Take(Dropped& dropped) noexcept {
    uint64_t now = Now();
    std::lock_guard guard(g_kept.lock);
    DropIdle(now, dropped);
    if (g_kept.count == 0) return nullptr;
    return g_kept.chunks[--g_kept.count];
}

void KeptChunks::Keep(void* chunk, Dropped& dropped) noexcept {
    // Before it is kept: once kept, another thread may take it and write to it, which a later
    // advice would throw away.
    madvise(chunk, RowChunks::kChunkBytes, MADV_FREE);
    uint64_t now = Now();
    std::lock_guard guard(g_kept.lock);
    DropIdle(now, dropped);
    if (g_kept.closed || g_kept.count >= g_limit.load(std::memory_order_relaxed)) {
        Drop(chunk, dropped);
        return;
    }
    g_kept.chunks[g_kept.count] = chunk;
    g_kept.keptAt[g_kept.count++] = now;
}

void KeptChunks::Release(bool close, Dropped& dropped) noexcept {
    std::lock_guard guard(g_kept.lock);
    for (size_t i = 0; i < g_kept.count; ++i) Drop(g_kept.chunks[i], dropped);
    g_kept.count = 0;
    if (close) g_kept.closed = true;
}

size_t KeptChunks::Count() noexcept {
    std::lock_guard guard(g_kept.lock);
    return g_kept.count;
}

void KeptChunks::TEST_SetLimit(size_t chunks) noexcept { g_limit.store(chunks < kLimit ? chunks : kLimit, std::memory_order_relaxed); }

void KeptChunks::TEST_AdvanceClock(uint64_t nanoseconds) noexcept {
    if (!g_testClock.load(std::memory_order_relaxed)) {
        g_testNow.store(SystemNow(), std::memory_order_relaxed);
        g_testClock.store(true, std::memory_order_relaxed);
    }
    g_testNow.fetch_add(nanoseconds, std::memory_order_relaxed);
}

}  // namespace MorvaneData::Storage::impl
