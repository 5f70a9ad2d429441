// An ObjectBlock for tests: it counts how often the objects made in it released it, and has
// RoomBytes of room for them right after its header, at RoomOffset().
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Platform/abi_component.h"

namespace MorvaneTest {

template <size_t RoomBytes> struct RecordingBlock {
    Platform::abi::ObjectBlock header{&RecordingBlock::Release};
    int released = 0;
    alignas(8) unsigned char room[RoomBytes];

    static uint32_t RoomOffset() noexcept {
        static_assert(std::is_standard_layout_v<RecordingBlock>);
        return static_cast<uint32_t>(offsetof(RecordingBlock, room));
    }
    static void Release(Platform::abi::ObjectBlock* block) noexcept { ++reinterpret_cast<RecordingBlock*>(block)->released; }
};

}  // namespace MorvaneTest
