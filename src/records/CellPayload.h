// A cell of a row given by the application (abi::StateCell) as the payload of the box a state
// would hold for it: the one reading of cells that making states and saving cells share.
#pragma once

#include <string_view>

#include "MorvaneData/Storage.abi.h"
#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/abi_boxes.h"

namespace MorvaneData::Storage::impl {

// The payload of cell into payload, a text's characters into text (the payload's string left
// null): false for a Null cell (SQL NULL). Throws E_POINTER for a text cell with a length but
// no text, E_INVALIDARG for a kind that is not a CellKind.
inline bool PayloadOfCell(const abi::StateCell& cell, Platform::abi::BoxPayload& payload, std::u16string_view& text) {
    payload = Platform::abi::BoxPayload{};
    text = {};
    switch (cell.kind) {
    case abi::CellKind::Null: return false;
    case abi::CellKind::Boolean:
        payload.type = Platform::abi::TypeCode::Boolean;
        payload.boolean = cell.boolean;
        return true;
    case abi::CellKind::Int32:
        payload.type = Platform::abi::TypeCode::Int32;
        payload.int32 = cell.int32;
        return true;
    case abi::CellKind::Int64:
        payload.type = Platform::abi::TypeCode::Int64;
        payload.int64 = cell.int64;
        return true;
    case abi::CellKind::Double:
        payload.type = Platform::abi::TypeCode::Double;
        payload.float64 = cell.float64;
        return true;
    case abi::CellKind::String:
        if (cell.length > 0 && !cell.text)
            Platform::ThrowHResult(Platform::abi::E_POINTER, Platform::String(u"A text cell has a length but no text."));
        payload.type = Platform::abi::TypeCode::String;
        if (cell.length > 0) text = std::u16string_view(cell.text, cell.length);
        return true;
    }
    Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(u"A cell has a kind that is not a CellKind."));
}

}  // namespace MorvaneData::Storage::impl
