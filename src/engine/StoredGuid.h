// How a Guid is stored: a 16-byte BLOB in RFC 4122 byte order (Data1, Data2 and Data3
// big-endian, then Data4 as it is), so that hex() of the cell shows the canonical digits in
// order and other programs read the same identifier.
#pragma once

#include <cstdint>

#include "Platform/abi.h"

namespace MorvaneData::Storage::impl {

struct StoredGuid {
    unsigned char bytes[16];
};

inline StoredGuid StoredFormOf(const Platform::abi::GUID& g) noexcept {
    StoredGuid stored{};
    for (int i = 0; i < 4; ++i) stored.bytes[i] = static_cast<unsigned char>(g.Data1 >> (24 - 8 * i));
    for (int i = 0; i < 2; ++i) stored.bytes[4 + i] = static_cast<unsigned char>(g.Data2 >> (8 - 8 * i));
    for (int i = 0; i < 2; ++i) stored.bytes[6 + i] = static_cast<unsigned char>(g.Data3 >> (8 - 8 * i));
    for (int i = 0; i < 8; ++i) stored.bytes[8 + i] = g.Data4[i];
    return stored;
}

// The Guid of 16 stored bytes.
inline Platform::abi::GUID GuidOfStored(const unsigned char* bytes) noexcept {
    Platform::abi::GUID g{};
    for (int i = 0; i < 4; ++i) g.Data1 = (g.Data1 << 8) | bytes[i];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

}  // namespace MorvaneData::Storage::impl
