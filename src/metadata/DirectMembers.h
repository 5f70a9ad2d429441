// The members of a class's Members vector in order, for AddValue's look-up of a member by
// position without the vector's lock (a batch of new states makes one for every value). It is
// kept only while no one but the class has held the vector: the class made it, and appends to
// it through AddMember, which appends here too. Once the vector is handed out or another one is
// given, anyone may change it unseen, so this is given up for good and the look-up reads the
// vector itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

class DirectMembers {
public:
    DirectMembers() noexcept = default;
    DirectMembers(const DirectMembers&) = delete;
    DirectMembers& operator=(const DirectMembers&) = delete;

    // From now on kept, starting empty (the vector the class just made is empty).
    void Start() noexcept {
        Lock();
        m_kept = true;
        Unlock();
    }
    // Given up for good; the references go outside the lock.
    void GiveUp() noexcept {
        std::vector<Platform::com_ptr<abi::IMetadataMember>> dropped;
        Lock();
        m_kept = false;
        dropped.swap(m_members);
        Unlock();
    }
    // member was appended to the vector. Without memory for it, the list is given up.
    void Append(abi::IMetadataMember* member) noexcept {
        Lock();
        bool failed = false;
        if (m_kept) {
            try {
                m_members.push_back(Platform::com_ptr<abi::IMetadataMember>::wrap(member));
            } catch (...) {
                failed = true;
            }
        }
        Unlock();
        if (failed) GiveUp();
    }
    // Whether the list is kept; if so, member is the one at index (null past the end).
    bool At(uint32_t index, Platform::com_ptr<abi::IMetadataMember>& member) const noexcept {
        Lock();
        bool kept = m_kept;
        if (kept && index < m_members.size()) member = m_members[index];
        Unlock();
        return kept;
    }

private:
    void Lock() const noexcept {
        while (m_locked.exchange(1, std::memory_order_acquire) != 0)
            while (m_locked.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
    void Unlock() const noexcept { m_locked.store(0, std::memory_order_release); }

    mutable std::atomic<uint8_t> m_locked{0};
    bool m_kept = false;
    std::vector<Platform::com_ptr<abi::IMetadataMember>> m_members;
};

}  // namespace MorvaneData::Storage::impl
