// The fields of a PersistentValue, its box, its member and its flag, in two words: a value is
// made for every cell a read returns. Interface pointers point at a vtable pointer, so their two
// lowest bits are always clear, and the words lend them: the member's word carries the flag and
// a mark set for good once the member is first replaced, the box's word a lock that only member
// changes and the readers of a replaced member take.
//
// Both references are read without the lock, by an acquire load inside a read section
// (Platform's ReadEpochs.cpp): a thread replacing a box exchanges the word and retires the old
// box, which is released once every section that could have loaded it has ended, so that a
// reader may take a reference on what it loaded. A replaced member is waited for the same way,
// at once (members change seldom). Peek hands its reader a member and a box that were in the
// value together: while the member has never been replaced, the member loaded before and after
// the box is the same, so it was the value's member when the box was loaded; once it has, Peek
// takes the lock, under which the member cannot change. Reading costs no atomic instruction
// beyond the reference itself; replacing a box, one exchange and a share of the retired batch's
// wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "MorvaneData/Storage.abi.h"
#include "Platform/abi_component.h"
#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

class ValueFields {
public:
    using Box = Platform::abi::IInspectable;
    using Member = abi::IMetadataMember;

    ValueFields() noexcept = default;
    ValueFields(const ValueFields&) = delete;
    ValueFields& operator=(const ValueFields&) = delete;
    ~ValueFields() {
        Platform::com_ptr<Box>::attach(PointerOf<Box>(m_box.load(std::memory_order_relaxed)));
        Platform::com_ptr<Member>::attach(PointerOf<Member>(m_member.load(std::memory_order_relaxed)));
    }

    // A new reference to each held object.
    Platform::com_ptr<Box> LoadBox() const noexcept {
        Platform::abi::ReadSection section;
        return Platform::com_ptr<Box>::wrap(PointerOf<Box>(m_box.load(std::memory_order_acquire)));
    }
    Platform::com_ptr<Member> LoadMember() const noexcept {
        Platform::abi::ReadSection section;
        return Platform::com_ptr<Member>::wrap(PointerOf<Member>(m_member.load(std::memory_order_acquire)));
    }
    // Runs read on the member and the box (either may be null) that were in the value together,
    // in one read section: for facts read off the objects without a reference. read must not
    // call them, but may take a reference to an object whose AddRef it knows to run no other code.
    template <class Read> void Peek(Read&& read) const {
        Platform::abi::ReadSection section;
        uintptr_t member = m_member.load(std::memory_order_acquire);
        if (auto hook = TEST_peekBetweenLoads.load(std::memory_order_relaxed)) hook();
        uintptr_t box = m_box.load(std::memory_order_acquire);
        // The box's acquire keeps the second load of the member after it.
        if (((member | m_member.load(std::memory_order_relaxed)) & kReplaced) == 0) {
            read(PointerOf<Member>(member), PointerOf<Box>(box));
            return;
        }
        Lock();
        read(PointerOf<Member>(m_member.load(std::memory_order_relaxed)), PointerOf<Box>(m_box.load(std::memory_order_acquire)));
        Unlock();
    }

    // Runs read on the box (may be null) in a read section, as Peek does.
    template <class Read> void PeekBox(Read&& read) const {
        Platform::abi::ReadSection section;
        read(PointerOf<Box>(m_box.load(std::memory_order_acquire)));
    }

    // Put in a new object; the one held before is released once no reader can still be taking
    // it. Never inside a read section.
    void ExchangeBox(Platform::com_ptr<Box> box) noexcept {
        auto given = reinterpret_cast<uintptr_t>(box.detach());
        // The lock bit stays as it is: it guards the member, not the box.
        uintptr_t old = m_box.load(std::memory_order_relaxed);
        while (!m_box.compare_exchange_weak(old, given | (old & kLocked), std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        Platform::abi::PlatformRetireBox(PointerOf<Box>(old));
    }
    // The reference held before comes back once no reader can still be taking it, for the
    // caller to drop (its release may run any code). Never inside a read section.
    Platform::com_ptr<Member> ExchangeMember(Platform::com_ptr<Member> member) noexcept {
        auto given = reinterpret_cast<uintptr_t>(member.detach()) | kReplaced;
        Lock();
        // The flag may change meanwhile: it is kept as it is.
        uintptr_t old = m_member.load(std::memory_order_relaxed);
        while (!m_member.compare_exchange_weak(old, given | (old & kFlag), std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        Unlock();
        if (PointerOf<Member>(old)) Platform::abi::PlatformReadersPassed();
        return Platform::com_ptr<Member>::attach(PointerOf<Member>(old));
    }

    // For a value that no other thread can reach yet, without the lock: the box's reference is
    // taken over, the member gets one of its own.
    void FillBox(Platform::com_ptr<Box>&& box) noexcept {
        uintptr_t old = m_box.load(std::memory_order_relaxed);
        m_box.store(reinterpret_cast<uintptr_t>(box.detach()), std::memory_order_relaxed);
        Platform::com_ptr<Box>::attach(PointerOf<Box>(old));
    }
    void FillMember(Platform::com_ptr<Member>&& member) noexcept {
        uintptr_t old = m_member.load(std::memory_order_relaxed);
        m_member.store(reinterpret_cast<uintptr_t>(member.detach()) | (old & kFlag), std::memory_order_relaxed);
        Platform::com_ptr<Member>::attach(PointerOf<Member>(old));
    }

    // The same for a value made empty just now: the fields are set with plain stores, with no
    // earlier object to release and no read-modify-write for the flag (a new state places one
    // of these for every AddValue).
    void FillEmpty(Platform::com_ptr<Member>&& member, bool flag, Platform::com_ptr<Box>&& box) noexcept {
        m_member.store(reinterpret_cast<uintptr_t>(member.detach()) | (flag ? kFlag : 0), std::memory_order_relaxed);
        m_box.store(reinterpret_cast<uintptr_t>(box.detach()), std::memory_order_relaxed);
    }

    bool Flag() const noexcept { return (m_member.load(std::memory_order_relaxed) & kFlag) != 0; }
    void Flag(bool value) noexcept {
        if (value) m_member.fetch_or(kFlag, std::memory_order_relaxed);
        else m_member.fetch_and(~kFlag, std::memory_order_relaxed);
    }

    // Test hook: when set, called by Peek between its first load of the member and its load of
    // the box.
    static inline std::atomic<void (*)()> TEST_peekBetweenLoads{nullptr};

private:
    static constexpr uintptr_t kFlag = 1;      // the member's word: the caller's flag
    static constexpr uintptr_t kReplaced = 2;  // the member's word: set by the first ExchangeMember
    static constexpr uintptr_t kLocked = 1;    // the box's word: member changes and Peek after one
    static constexpr uintptr_t kLowBits = 3;

    template <class I> static I* PointerOf(uintptr_t word) noexcept { return reinterpret_cast<I*>(word & ~kLowBits); }

    // Uncontended, one atomic operation; a waiter yields, since the holder is a few
    // instructions from letting go (it never waits while it holds the lock).
    void Lock() const noexcept {
        while (m_box.fetch_or(kLocked, std::memory_order_acquire) & kLocked)
            while (m_box.load(std::memory_order_relaxed) & kLocked) std::this_thread::yield();
    }
    void Unlock() const noexcept { m_box.fetch_and(~kLocked, std::memory_order_release); }

    mutable std::atomic<uintptr_t> m_box{0};  // the box, and the lock in its lowest bit
    std::atomic<uintptr_t> m_member{0};       // the member, the flag and the replaced mark
};
static_assert(sizeof(ValueFields) == 2 * sizeof(void*));

}  // namespace MorvaneData::Storage::impl
