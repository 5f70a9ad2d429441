// Reads without locks: the boxes of values and the elements of a row's unmodified vector are
// read through atomic pointers, and a writer that takes such an object out of reach frees it (or
// changes the memory readers walk) only once every reader that could still hold it has gone.
//
// The model. Every thread that reads has a slot with a word: even while it reads nothing, odd
// inside a read section; each outermost entry and exit adds one, so a word that changed means
// the section seen has ended. A reader announces itself once per section (a top-level call),
// not per object: it makes its word odd, then loads the published pointer. A writer first
// unpublishes (an exchange of the pointer, the clearing of a vector's unmodified mark), then a
// wait (PlatformReadersPassed) goes slot by slot until each word it finds odd has changed; then
// what was unpublished may be freed. A reader that loaded the old pointer had its word odd
// before that load, so the wait either sees it odd (and waits for its end) or the reader's
// announcement came after the wait's scan, hence after the unpublishing, and that reader loads
// the new pointer: the old object is never touched after it is freed. The two orders the
// argument needs (the reader's announcement before its load, the unpublishing before the scan)
// are the store-buffer pattern: either both sides run a full barrier (the symmetric mode: under
// ThreadSanitizer and where the kernel lacks the call below), or, by default, the reader only
// keeps the compiler from moving its load above its announcement and the scan has the kernel
// run a full barrier on every running thread of the process first (membarrier, private
// expedited), which puts every reader's announcement before the scan or its load after the
// unpublishing. Readers then pay no atomic instruction at all.
//
// Writers do not wait for each object. A replaced platform box is retired instead: it goes to
// its thread's list, and when the list holds kRetireBatch boxes, one wait (one barrier, one
// scan) covers them all and they are released, outside every section and lock of ours. So the
// system call costs a writer about a kRetireBatch-th of itself per box, no thread ever holds
// more than kRetireBatch retired boxes, and a thread's list is emptied when the thread ends and
// when it frees unused modules. Any other object replaced (a box of another implementation, whose
// release may run any code, and a member) is waited for at once and released by its caller, as
// a replaced reference always was. Where no other thread holds a slot, nobody can be reading
// what was unpublished: nothing waits and a retired box is released at once.
//
// Slots are never freed: a thread that ends gives its slot back for the next one, so a writer
// may scan any slot at any time.
#include <algorithm>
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

constexpr uint32_t kRetireBatch = kRetiredBoxesHeld;

struct ReaderSlot {
    std::atomic<uint64_t> word{0};        // odd inside a section
    uint32_t nesting = 0;                 // the owner's only
    uint32_t retiredCount = 0;            // the owner's only
    bool inUse = true;                    // under SlotsLock()
    ReaderSlot* next = nullptr;           // set before the slot is published, then never changed
    IInspectable* retired[kRetireBatch];  // the owner's only: boxes unpublished, each one reference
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

// The symmetric mode's full barrier, and a reader's announcement in that mode. ThreadSanitizer
// does not model fences: there a read-modify-write stands in for one, which every processor it
// runs on makes a full barrier.
#if defined(MORVANE_READS_SYMMETRIC)
constinit std::atomic<uint32_t> g_barrierWord{0};
void FullBarrier() noexcept { g_barrierWord.fetch_add(0, std::memory_order_seq_cst); }
void Announce(ReaderSlot& slot, uint64_t odd) noexcept { slot.word.exchange(odd, std::memory_order_seq_cst); }
#else
void FullBarrier() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
void Announce(ReaderSlot& slot, uint64_t odd) noexcept {
    slot.word.store(odd, std::memory_order_relaxed);
    FullBarrier();
}
#endif

ReaderSlot* TakeSlot() noexcept {
    SetMode();
    std::lock_guard guard(SlotsLock());
    g_slotsInUse.fetch_add(1, std::memory_order_seq_cst);
    ReaderSlot* found = nullptr;
    for (ReaderSlot* slot = g_slots.load(std::memory_order_acquire); slot && !found; slot = slot->next)
        if (!slot->inUse) found = slot;
    if (found) {
        found->inUse = true;
    } else {
        found = new (std::nothrow) ReaderSlot;
        if (!found) {
            g_slotsInUse.fetch_sub(1, std::memory_order_seq_cst);
            return nullptr;
        }
        found->next = g_slots.load(std::memory_order_relaxed);
        g_slots.store(found, std::memory_order_release);
    }
    // A writer whose count of slots missed this one had unpublished before it counted: every
    // load of this thread from here on sees what it unpublished.
    FullBarrier();
    return found;
}

void GiveBack(ReaderSlot* slot) noexcept {
    std::lock_guard guard(SlotsLock());
    slot->inUse = false;
    g_slotsInUse.fetch_sub(1, std::memory_order_seq_cst);
}

// The calling thread's slot, taken on its first read or retirement; given back when the thread
// ends, its retired boxes released first. A read in a thread's last destructors, after that,
// takes a slot it keeps; a box replaced there is waited for and released at once.
// Initial-exec: the platform is loaded with the program, and every read looks its slot up.
thread_local ReaderSlot* t_slot __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool t_ownerGone __attribute__((tls_model("initial-exec"))) = false;

void ReleaseRetired(ReaderSlot& slot) noexcept;

struct SlotOwner {
    void Watch() noexcept {}
    ~SlotOwner() {
        t_ownerGone = true;
        if (!t_slot) return;
        ReleaseRetired(*t_slot);
        GiveBack(std::exchange(t_slot, nullptr));
    }
};
thread_local SlotOwner t_owner;

// Null only for want of memory.
ReaderSlot* SlotIfAny() noexcept {
    if (__builtin_expect(t_slot != nullptr, 1)) return t_slot;
    t_slot = TakeSlot();
    if (t_slot && !t_ownerGone) t_owner.Watch();  // its first use registers its end with the thread's
    return t_slot;
}

ReaderSlot* MySlot() noexcept {
    ReaderSlot* slot = SlotIfAny();
    if (!slot) std::terminate();  // a reader cannot go on unannounced
    return slot;
}

// True when no thread but the caller holds a slot: nobody can be reading what the caller has
// just unpublished (a thread that takes its first slot later loads what was published).
bool AloneInReading() noexcept {
    uint32_t inUse = g_slotsInUse.load(std::memory_order_seq_cst);
    return inUse == 0 || (inUse == 1 && t_slot);
}

// The boxes slot's thread retired, released once the sections that could hold them have ended.
// Taken off the list first: a release may retire more.
void ReleaseRetired(ReaderSlot& slot) noexcept {
    uint32_t count = std::exchange(slot.retiredCount, 0);
    if (count == 0) return;
    IInspectable* batch[kRetireBatch];
    std::copy(slot.retired, slot.retired + count, batch);
    PlatformReadersPassed();
    for (uint32_t i = 0; i < count; ++i) batch[i]->Release();
}

// The platform's own boxes: their release runs no code but the platform's (and a row block's
// release, the component's), so it may wait for a later call.
bool OwnBox(IInspectable* object) noexcept {
    BoxPayload payload;
    return PlatformReadBox(object, &payload) == S_OK;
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
        Announce(*slot, odd);
    }
}

void PlatformReadExit() noexcept {
    ReaderSlot* slot = t_slot;
    if (--slot->nesting > 0) return;
    slot->word.store(slot->word.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void PlatformReadersPassed() noexcept {
    // The unpublishing may have been a plain store (a vector's mark): it goes before the count.
    FullBarrier();
    if (AloneInReading()) return;
    ReaderSlot* mine = t_slot;
    if (Asymmetric()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    for (ReaderSlot* slot = g_slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (slot == mine) continue;
        uint64_t seen = slot->word.load(std::memory_order_acquire);
        if ((seen & 1) == 0) continue;
        while (slot->word.load(std::memory_order_acquire) == seen) std::this_thread::yield();
    }
}

void PlatformRetireBox(IInspectable* box) noexcept {
    if (!box) return;
    if (AloneInReading()) {
        box->Release();
        return;
    }
    ReaderSlot* slot = t_ownerGone || !OwnBox(box) ? nullptr : SlotIfAny();
    if (!slot) {
        PlatformReadersPassed();
        box->Release();
        return;
    }
    slot->retired[slot->retiredCount++] = box;
    if (slot->retiredCount == kRetireBatch) ReleaseRetired(*slot);
}

void PlatformReleaseRetired() noexcept {
    if (t_slot) ReleaseRetired(*t_slot);
}

}  // namespace Platform::abi
