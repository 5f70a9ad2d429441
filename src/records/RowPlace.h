// Where an object made as part of a row block (records/RowBlock.h) sits: its distance in bytes
// from the start of the block; 0 for an object allocated on its own.
#pragma once

#include <cstdint>

namespace MorvaneData::Storage::impl {

struct RowPlace {
    uint32_t offset = 0;
};

}  // namespace MorvaneData::Storage::impl
