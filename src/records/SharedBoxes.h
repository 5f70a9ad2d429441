// The boxes of the small 32-bit integers and of the two booleans, made at most once per call
// that makes rows (a read, or a bulk making of new states) and shared by every value of it that
// holds one: columns of counts, ages, versions and flags repeat them row after row, and a box
// never changes. A row then places no box of its own for them, so that the rows of a read and
// the new states of the same values take blocks of one size, and each one's kept memory serves
// the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Error.h"
#include "Platform/abi_boxes.h"
#include "Platform/com_ptr.h"
#include "Platform/implements.h"

namespace MorvaneData::Storage::impl {

class SharedBoxes {
public:
    static bool Covers(int32_t value) noexcept { return value >= kLowest && value <= kHighest; }

    // Whether payload is a boolean or an integer that Covers, and For shares its box.
    static bool Shares(const Platform::abi::BoxPayload& payload) noexcept {
        return payload.type == Platform::abi::TypeCode::Boolean ||
               (payload.type == Platform::abi::TypeCode::Int32 && Covers(payload.int32));
    }

    // The shared box of a payload that Shares.
    Platform::com_ptr<Platform::abi::IInspectable> For(const Platform::abi::BoxPayload& payload) {
        if (payload.type == Platform::abi::TypeCode::Boolean) return Slot(m_booleans[payload.boolean ? 1 : 0], payload);
        if (m_integers.empty()) m_integers.resize(kHighest - kLowest + 1);
        return Slot(m_integers[static_cast<size_t>(payload.int32 - kLowest)], payload);
    }

private:
    static constexpr int32_t kLowest = -128, kHighest = 1023;

    static Platform::com_ptr<Platform::abi::IInspectable> Slot(Platform::com_ptr<Platform::abi::IInspectable>& slot,
                                                               const Platform::abi::BoxPayload& payload) {
        if (!slot) Platform::CheckHResult(Platform::abi::PlatformCreateBox(&payload, Platform::impl::CurrentModule(), slot.put()));
        return slot;
    }

    std::vector<Platform::com_ptr<Platform::abi::IInspectable>> m_integers;  // made on the first small integer
    Platform::com_ptr<Platform::abi::IInspectable> m_booleans[2];
};

}  // namespace MorvaneData::Storage::impl
