// Copying the rows of a result's Data into caller cells (IResultInfo2::GetRowCells): a block
// of rows read in place, under the locks GetValuesAt takes, with no reference, handle or box
// made per row or value.
#pragma once

#include <cstdint>

#include "MorvaneData/Storage.abi.h"

namespace MorvaneData::Storage::impl {

// What the rows of one block are compared with: row first's class, its value count and the
// member of each value copied, taken from row first when it is read.
struct RowShape {
    bool taken = false;
    const abi::IMetadataClass* metadata = nullptr;
    uint32_t valueCount = 0;
    const void** members = nullptr;  // one slot per cell of a row
};

// How one state's row was read (PersistentState::CellsAt).
enum class RowCellsRead {
    Copied,        // its cells are filled, and the row is alike the shape (or gave it)
    Unlike,        // not alike the shape taken from row first: it ends the block
    NotInPlace,    // no values vector of the platform's to read in place
    TooFewValues,  // as row first, fewer values than cells asked for
};

// The rows first .. first + rowCount - 1 of data (null allowed) into cells, memberCount cells a
// row, as GetRowCells documents; returns the rows copied. Throws E_INVALIDARG when row first has
// fewer values than memberCount.
uint32_t CopyRowCells(Platform::abi::IVector<abi::IPersistentState*>* data, uint32_t first, uint32_t rowCount, uint32_t memberCount,
                      abi::RowCell* cells);

}  // namespace MorvaneData::Storage::impl
