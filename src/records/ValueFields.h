// The fields of a PersistentValue, its box, its member and its flag, in two words: a value is
// made for every cell a read returns. Interface pointers point at a vtable pointer, so their
// lowest bit is always clear, and each word lends it: the box's word carries the lock that both
// references are read and replaced under (as FieldGuard's byte does for other objects, so that
// a thread replacing a reference cannot free the object between another's load and its
// reference), and the member's word carries the flag. Uncontended, a guarded load or exchange
// costs one atomic operation and one store; a waiter yields, since the holder is a few
// instructions from letting go.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "MorvaneData/Storage.abi.h"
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
        uintptr_t box = Lock();
        auto held = Platform::com_ptr<Box>::wrap(PointerOf<Box>(box));
        Unlock(box);
        return held;
    }
    Platform::com_ptr<Member> LoadMember() const noexcept {
        uintptr_t box = Lock();
        auto held = Platform::com_ptr<Member>::wrap(PointerOf<Member>(m_member.load(std::memory_order_relaxed)));
        Unlock(box);
        return held;
    }
    // Runs read on the member and the box (either may be null) under the lock: for facts read
    // off the objects without a reference. read must not call them, but may take a reference
    // to an object whose AddRef it knows to run no other code.
    template <class Read> void Peek(Read&& read) const {
        uintptr_t box = Lock();
        read(PointerOf<Member>(m_member.load(std::memory_order_relaxed)), PointerOf<Box>(box));
        Unlock(box);
    }

    // Runs read on the box (may be null) under the lock, as Peek does.
    template <class Read> void PeekBox(Read&& read) const {
        uintptr_t box = Lock();
        read(PointerOf<Box>(box));
        Unlock(box);
    }

    // Put in a new object; the reference held before comes back, for the caller to drop outside
    // the lock (its release may run any code).
    Platform::com_ptr<Box> ExchangeBox(Platform::com_ptr<Box> box) noexcept {
        uintptr_t old = Lock();
        Unlock(reinterpret_cast<uintptr_t>(box.detach()));
        return Platform::com_ptr<Box>::attach(PointerOf<Box>(old));
    }
    Platform::com_ptr<Member> ExchangeMember(Platform::com_ptr<Member> member) noexcept {
        uintptr_t box = Lock();
        auto given = reinterpret_cast<uintptr_t>(member.detach());
        // Only the flag changes meanwhile, and not under the lock.
        uintptr_t old = m_member.load(std::memory_order_relaxed);
        while (!m_member.compare_exchange_weak(old, given | (old & kLowBit), std::memory_order_relaxed)) {
        }
        Unlock(box);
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
        m_member.store(reinterpret_cast<uintptr_t>(member.detach()) | (old & kLowBit), std::memory_order_relaxed);
        Platform::com_ptr<Member>::attach(PointerOf<Member>(old));
    }

    bool Flag() const noexcept { return (m_member.load(std::memory_order_relaxed) & kLowBit) != 0; }
    void Flag(bool value) noexcept {
        if (value) m_member.fetch_or(kLowBit, std::memory_order_relaxed);
        else m_member.fetch_and(~kLowBit, std::memory_order_relaxed);
    }

private:
    static constexpr uintptr_t kLowBit = 1;

    template <class I> static I* PointerOf(uintptr_t word) noexcept { return reinterpret_cast<I*>(word & ~kLowBit); }

    // The box's word, without the lock bit, once this thread holds the lock.
    // (Only the bit is tested, so that the compiler makes one bit-test-and-set of it.)
    uintptr_t Lock() const noexcept {
        while (m_box.fetch_or(kLowBit, std::memory_order_acquire) & kLowBit)
            while (m_box.load(std::memory_order_relaxed) & kLowBit) std::this_thread::yield();
        return m_box.load(std::memory_order_relaxed) & ~kLowBit;  // nobody else writes it now
    }
    // Ends the lock, leaving box (its lowest bit clear) in the word.
    void Unlock(uintptr_t box) const noexcept { m_box.store(box, std::memory_order_release); }

    mutable std::atomic<uintptr_t> m_box{0};  // the box, and the lock in its lowest bit
    std::atomic<uintptr_t> m_member{0};       // the member, and the flag in its lowest bit
};
static_assert(sizeof(ValueFields) == 2 * sizeof(void*));

}  // namespace MorvaneData::Storage::impl
