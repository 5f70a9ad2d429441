// Reads without locks: the boxes of values and the elements of a row's unmodified vector are
// read through atomic pointers, and a writer that takes such an object out of reach frees it (or
// changes the memory readers walk) only once every reader that could still hold it has gone.
//
// The model. Every thread that reads has a slot with a word: even while it reads nothing, odd
// inside a read section; each outermost entry and exit adds one, so a word that changed means
// the section seen has ended. A reader announces itself once per section (a top-level call),
// not per object: it makes its word odd, then loads the published pointer. A writer first
// unpublishes (an exchange of the pointer, the clearing of a vector's unmodified mark), then
// calls PlatformReadersPassed, which waits, slot by slot, until each word it finds odd has
// changed; then it frees. A reader that loaded the old pointer had its word odd before that
// load, so the writer either sees it odd (and waits for its end) or the reader's announcement
// came after the writer's scan, hence after the unpublishing, and that reader loads the new
// pointer: the old object is never touched after it is freed. The two orders the argument needs
// (the reader's announcement before its load, the writer's unpublishing before its scan) are
// the store-buffer pattern: either both sides are sequentially consistent (the announcement an
// exchange, the loads sequentially consistent; used under ThreadSanitizer and where the kernel
// lacks the call below), or, by default, the reader only keeps the compiler from moving its
// load above its announcement and the writer has the kernel run a full barrier on every thread
// of the process that is running (membarrier, private expedited) before it scans, which puts
// every reader's announcement before the scan or its load after the unpublishing. Readers then
// pay no atomic instruction at all; writers pay a system call, and only when some other thread
// has ever read (with one reading thread, the writer's own sections never overlap its write).
// Slots are never freed: a thread that ends gives its slot back for the next one, so a writer
// may scan any slot at any time.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <thread>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/abi_component.h"

#if defined(__SANITIZE_THREAD__)
#define MORVANE_READS_SYMMETRIC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVANE_READS_SYMMETRIC 1
#endif
#endif

namespace Platform::abi {
namespace {

struct ReaderSlot {
    std::atomic<uint64_t> word{0};  // odd inside a section
    uint32_t nesting = 0;           // the owner's only
    bool inUse = true;              // under SlotsLock()
    ReaderSlot* next = nullptr;     // set before the slot is published, then never changed
};

// Trivially destructible: slots are scanned until the process ends.
constinit std::atomic<ReaderSlot*> g_slots{nullptr};
constinit std::atomic<uint32_t> g_slotsInUse{0};
std::mutex& SlotsLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads end after static destructors
    return *lock;
}

// Whether the kernel's process-wide barrier is there for writers: asked once, on the first
// read, and kept where every read finds it in one load.
enum class Mode : uint8_t { Unknown, Asymmetric, Symmetric };
constinit std::atomic<Mode> g_mode{Mode::Unknown};

Mode AskMode() noexcept {
#if defined(MORVANE_READS_SYMMETRIC)
    return Mode::Symmetric;
#else
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return Mode::Symmetric;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? Mode::Asymmetric : Mode::Symmetric;
#endif
}

// Set before the thread's first slot is taken, so that every writer that sees a slot in use
// sees the mode too.
void SetMode() noexcept {
    if (g_mode.load(std::memory_order_acquire) != Mode::Unknown) return;
    static const Mode asked = AskMode();
    g_mode.store(asked, std::memory_order_release);
}

bool Asymmetric() noexcept { return g_mode.load(std::memory_order_relaxed) == Mode::Asymmetric; }

ReaderSlot* TakeSlot() noexcept {
    SetMode();
    std::lock_guard guard(SlotsLock());
    g_slotsInUse.fetch_add(1, std::memory_order_seq_cst);
    for (ReaderSlot* slot = g_slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (!slot->inUse) {
            slot->inUse = true;
            return slot;
        }
    }
    auto* made = new (std::nothrow) ReaderSlot;
    if (!made) std::terminate();  // a reader cannot go on unannounced
    made->next = g_slots.load(std::memory_order_relaxed);
    g_slots.store(made, std::memory_order_release);
    return made;
}

void GiveBack(ReaderSlot* slot) noexcept {
    std::lock_guard guard(SlotsLock());
    slot->inUse = false;
    g_slotsInUse.fetch_sub(1, std::memory_order_seq_cst);
}

// The calling thread's slot, taken on its first read; given back when the thread ends. A read
// in a thread's last destructors, after that, takes a slot it keeps.
// Initial-exec: the platform is loaded with the program, and every read looks its slot up.
thread_local ReaderSlot* t_slot __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool t_ownerGone __attribute__((tls_model("initial-exec"))) = false;
struct SlotOwner {
    void Watch() noexcept {}
    ~SlotOwner() {
        t_ownerGone = true;
        if (t_slot) GiveBack(std::exchange(t_slot, nullptr));
    }
};
thread_local SlotOwner t_owner;

ReaderSlot* MySlot() noexcept {
    if (__builtin_expect(t_slot != nullptr, 1)) return t_slot;
    t_slot = TakeSlot();
    if (!t_ownerGone) t_owner.Watch();  // its first use registers its end with the thread's
    return t_slot;
}

}  // namespace

void PlatformReadEnter() noexcept {
    ReaderSlot* slot = MySlot();
    if (slot->nesting++ > 0) return;
    uint64_t odd = slot->word.load(std::memory_order_relaxed) + 1;
    if (Asymmetric()) {
        slot->word.store(odd, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        slot->word.exchange(odd, std::memory_order_seq_cst);
    }
}

void PlatformReadExit() noexcept {
    ReaderSlot* slot = t_slot;
    if (--slot->nesting > 0) return;
    slot->word.store(slot->word.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void PlatformReadersPassed() noexcept {
    ReaderSlot* mine = t_slot;
    // A thread that takes its first slot after this load loads what the writer published.
    uint32_t inUse = g_slotsInUse.load(std::memory_order_seq_cst);
    if (inUse == 0 || (inUse == 1 && mine)) return;
    if (Asymmetric()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    for (ReaderSlot* slot = g_slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (slot == mine) continue;
        uint64_t seen = slot->word.load(std::memory_order_seq_cst);
        if ((seen & 1) == 0) continue;
        while (slot->word.load(std::memory_order_acquire) == seen) std::this_thread::yield();
    }
}

}  // namespace Platform::abi
