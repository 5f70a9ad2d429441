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

inline constexpr Platform::abi::GUID ResultInfo = Make(0x11, 0x01);
inline constexpr Platform::abi::GUID MetadataMember = Make(0x11, 0x02);
inline constexpr Platform::abi::GUID MetadataClass = Make(0x11, 0x03);
inline constexpr Platform::abi::GUID PersistentValue = Make(0x11, 0x04);
inline constexpr Platform::abi::GUID PersistentState = Make(0x11, 0x05);
inline constexpr Platform::abi::GUID Database = Make(0x11, 0x06);
inline constexpr Platform::abi::GUID DatabaseWork = Make(0x11, 0x0A);
inline constexpr Platform::abi::GUID FrozenEmptyVector = Make(0x11, 0x0F);

inline constexpr Platform::abi::GUID ResultInfoFactory = Make(0x12, 0x01);
inline constexpr Platform::abi::GUID PersistentStateFactory = Make(0x12, 0x02);
inline constexpr Platform::abi::GUID PersistentValueFactory = Make(0x12, 0x03);
inline constexpr Platform::abi::GUID MetadataMemberFactory = Make(0x12, 0x04);
inline constexpr Platform::abi::GUID MetadataClassFactory = Make(0x12, 0x05);
inline constexpr Platform::abi::GUID DatabaseFactory = Make(0x12, 0x06);

}  // namespace MorvaneData::Storage::impl::PrivateIid
