// Many new states of one class at once, each built as a read row is: the state, its values,
// their vector, boxes and texts in one row block.
#pragma once

#include <cstdint>
#include <span>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "records/CellPayload.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

// rowCount states of status, the values of row r for the members at memberIndexes being
// cells[r * memberIndexes.size() ...], each of the kinds given. Throws E_BOUNDS for a null class,
// a class without a Members vector or an index past its end, and as PayloadOfCell throws for a
// cell it refuses.
Platform::com_ptr<StateVector> MakeNewStates(abi::IMetadataClass* metadata, int32_t status, std::span<const uint32_t> memberIndexes,
                                             uint32_t rowCount, const abi::StateCell* cells, CellKinds kinds);

}  // namespace MorvaneData::Storage::impl
