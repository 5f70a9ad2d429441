// The box a read would make of a cell that ReadCells hands over, so that tests compare the cells
// with the values of states in the words they already have for boxes.
#pragma once

#include <string_view>

#include "MorvaneData/Storage.abi.h"
#include "Platform/Object.h"
#include "Platform/String.h"

namespace MorvaneTest {

// Null for SQL NULL; a String's borrowed text copied into the box's string.
inline Platform::Object BoxOfCell(const MorvaneData::Storage::abi::RowCell& cell) {
    if (cell.payload.type == Platform::abi::TypeCode::Empty) return nullptr;
    if (cell.payload.type == Platform::abi::TypeCode::String)
        return Platform::box_value(Platform::String(std::u16string_view(cell.text, cell.length)));
    return Platform::detail::MakeBox(cell.payload);
}

}  // namespace MorvaneTest
