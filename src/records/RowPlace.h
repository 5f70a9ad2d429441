// Where an object made as part of a row block (records/RowBlock.h) sits: its distance in bytes
// from the start of the block; 0 for an object allocated on its own. The objects keep it in their
// reference word (Platform::impl::ObjectPlace).
#pragma once

#include "Platform/implements.h"

namespace MorvaneData::Storage::impl {

using RowPlace = Platform::impl::ObjectPlace;

}  // namespace MorvaneData::Storage::impl
