// The members of a class's Members vector in order, for AddValue's look-up of a member by
// position without the vector's lock (a batch of new states makes one for every value). It is
// kept only while no one but the class has held the vector: the class made it, and appends to
// it through AddMember, which appends here too. Once the vector is handed out or another one is
// given, anyone may change it unseen, so this is given up for good and the look-up reads the
// vector itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "base/ByteLock.h"

namespace MorvaneData::Storage::impl {

class DirectMembers {
public:
    DirectMembers() noexcept = default;
    DirectMembers(const DirectMembers&) = delete;
    DirectMembers& operator=(const DirectMembers&) = delete;

    // From now on kept, starting empty (the vector the class just made is empty).
    void Start() noexcept {
        std::lock_guard guard(m_lock);
        m_kept = true;
    }
    // Given up for good; the references go outside the lock.
    void GiveUp() noexcept {
        std::vector<Platform::com_ptr<abi::IMetadataMember>> dropped;
        std::lock_guard guard(m_lock);
        m_kept = false;
        dropped.swap(m_members);
    }
    // member was appended to the vector. Without memory for it, the list is given up.
    void Append(abi::IMetadataMember* member) noexcept {
        {
            std::lock_guard guard(m_lock);
            if (!m_kept) return;
            try {
                m_members.push_back(Platform::com_ptr<abi::IMetadataMember>::wrap(member));
                return;
            } catch (...) {
            }
        }
        GiveUp();
    }
    // Whether the list is kept; if so, member is the one at index (null past the end).
    bool At(uint32_t index, Platform::com_ptr<abi::IMetadataMember>& member) const noexcept {
        std::lock_guard guard(m_lock);
        if (m_kept && index < m_members.size()) member = m_members[index];
        return m_kept;
    }

private:
    // Taken on every AddValue, for a few loads and stores: a std::mutex cost a look-up 60
    // instructions more.
    mutable ByteLock m_lock;
    bool m_kept = false;
    std::vector<Platform::com_ptr<abi::IMetadataMember>> m_members;
};

}  // namespace MorvaneData::Storage::impl
