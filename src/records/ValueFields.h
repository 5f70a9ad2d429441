// The fields of a PersistentValue, its box, its member and its flag, in two words: a value is
// made for every cell a read returns. Interface pointers point at a vtable pointer, so their
// lowest bit is always clear, and the member's word lends it to the flag. Both references are
// read without a lock, inside a read section (Platform's ReadEpochs.cpp): a reader loads the
// word and takes its reference within the section, and a thread replacing a reference exchanges
// the word, then waits until every section that could have loaded the old one has ended before
// the old reference is dropped, so that no reader ever counts on a freed object. Reading costs
// no atomic instruction beyond the reference itself; replacing, an exchange and that wait.
#pragma once

#include <atomic>
#include <cstdint>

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
        return Platform::com_ptr<Box>::wrap(PointerOf<Box>(m_box.load(std::memory_order_seq_cst)));
    }
    Platform::com_ptr<Member> LoadMember() const noexcept {
        Platform::abi::ReadSection section;
        return Platform::com_ptr<Member>::wrap(PointerOf<Member>(m_member.load(std::memory_order_seq_cst)));
    }
    // Runs read on the member and the box (either may be null) in one read section: for facts
    // read off the objects without a reference. read must not call them, but may take a
    // reference to an object whose AddRef it knows to run no other code.
    template <class Read> void Peek(Read&& read) const {
        Platform::abi::ReadSection section;
        read(PointerOf<Member>(m_member.load(std::memory_order_seq_cst)), PointerOf<Box>(m_box.load(std::memory_order_seq_cst)));
    }

    // Runs read on the box (may be null) in a read section, as Peek does.
    template <class Read> void PeekBox(Read&& read) const {
        Platform::abi::ReadSection section;
        read(PointerOf<Box>(m_box.load(std::memory_order_seq_cst)));
    }

    // Put in a new object; the reference held before comes back once no reader can still be
    // taking it, for the caller to drop (its release may run any code).
    Platform::com_ptr<Box> ExchangeBox(Platform::com_ptr<Box> box) noexcept {
        uintptr_t old = m_box.exchange(reinterpret_cast<uintptr_t>(box.detach()), std::memory_order_seq_cst);
        if (old) Platform::abi::PlatformReadersPassed();
        return Platform::com_ptr<Box>::attach(PointerOf<Box>(old));
    }
    Platform::com_ptr<Member> ExchangeMember(Platform::com_ptr<Member> member) noexcept {
        auto given = reinterpret_cast<uintptr_t>(member.detach());
        // The flag may change meanwhile: it is kept as it is.
        uintptr_t old = m_member.load(std::memory_order_relaxed);
        while (!m_member.compare_exchange_weak(old, given | (old & kLowBit), std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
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

    std::atomic<uintptr_t> m_box{0};     // the box
    std::atomic<uintptr_t> m_member{0};  // the member, and the flag in its lowest bit
};
static_assert(sizeof(ValueFields) == 2 * sizeof(void*));

}  // namespace MorvaneData::Storage::impl
