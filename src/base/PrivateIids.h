// The private identity ids of the component's classes, all in one list so that no two classes
// can share one. Each class answers its own id with the implementation object itself, and only
// objects of this binary are asked (see ComponentObject.h). The ids never leave the component.
#pragma once

#include <cstdint>

#include "Platform/abi.h"

namespace MorvaneData::Storage::impl::PrivateIid {

// One family: the last two bytes tell the classes apart (0x11: objects, 0x12: factories).
constexpr Platform::abi::GUID Make(uint8_t group, uint8_t index) {
    return {0x6C0E2B10, 0x41D3, 0x4F7A, {0x8E, 0x01, 0x52, 0x9B, 0x3D, 0x70, group, index}};
}

inline constexpr Platform::abi::GUID kResultInfo = Make(0x11, 0x01);
inline constexpr Platform::abi::GUID kMetadataMember = Make(0x11, 0x02);
inline constexpr Platform::abi::GUID kMetadataClass = Make(0x11, 0x03);
inline constexpr Platform::abi::GUID kPersistentValue = Make(0x11, 0x04);
inline constexpr Platform::abi::GUID kPersistentState = Make(0x11, 0x05);
inline constexpr Platform::abi::GUID kDatabase = Make(0x11, 0x06);
inline constexpr Platform::abi::GUID kDatabaseWork = Make(0x11, 0x0A);
inline constexpr Platform::abi::GUID kFrozenEmptyVector = Make(0x11, 0x0F);

inline constexpr Platform::abi::GUID kResultInfoFactory = Make(0x12, 0x01);
inline constexpr Platform::abi::GUID kPersistentStateFactory = Make(0x12, 0x02);
inline constexpr Platform::abi::GUID kPersistentValueFactory = Make(0x12, 0x03);
inline constexpr Platform::abi::GUID kMetadataMemberFactory = Make(0x12, 0x04);
inline constexpr Platform::abi::GUID kMetadataClassFactory = Make(0x12, 0x05);
inline constexpr Platform::abi::GUID kDatabaseFactory = Make(0x12, 0x06);

}  // namespace MorvaneData::Storage::impl::PrivateIid
