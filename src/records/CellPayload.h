// A cell of a row given by the application (abi::StateCell) as the payload of the box a state
// would hold for it: the one reading of cells that making states and saving cells share.
#pragma once

#include <string_view>

#include "MorvaneData/Storage.abi.h"
#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/abi_boxes.h"

namespace MorvaneData::Storage::impl {

// The kinds of cells an entry takes: Null to String (CreateStates, SaveCells), or every CellKind
// (CreateStates2, SaveCells2).
enum class CellKinds { UpToString, Every };

namespace detail {

[[noreturn]] inline void ThrowCellHResult(Platform::abi::HRESULT code, const char16_t* message) {
    Platform::ThrowHResult(code, Platform::String(message));
}

// The payload of a cell of a kind past String.
inline void PayloadOfWiderCell(const abi::StateCell& cell, Platform::abi::BoxPayload& payload) {
    using Platform::abi::TypeCode;
    switch (cell.kind) {
    case abi::CellKind::DateTime:
        payload.type = TypeCode::DateTime;
        payload.dateTime.UniversalTime = cell.int64;
        return;
    case abi::CellKind::TimeSpan:
        payload.type = TypeCode::TimeSpan;
        payload.timeSpan.Duration = cell.int64;
        return;
    case abi::CellKind::Guid:
        if (!cell.guid) ThrowCellHResult(Platform::abi::E_POINTER, u"A Guid cell has no GUID.");
        if (cell.length != sizeof(Platform::abi::GUID)) ThrowCellHResult(Platform::abi::E_INVALIDARG, u"A Guid cell's length is not 16.");
        payload.type = TypeCode::Guid;
        payload.guid = *cell.guid;
        return;
    case abi::CellKind::UInt8Array:
        if (cell.length > 0 && !cell.bytes) ThrowCellHResult(Platform::abi::E_POINTER, u"A byte array cell has a length but no bytes.");
        payload.type = TypeCode::UInt8Array;
        payload.bytes = {cell.length > 0 ? cell.bytes : nullptr, cell.length};
        return;
    case abi::CellKind::UInt8:
        payload.type = TypeCode::UInt8;
        payload.uint8 = cell.uint8;
        return;
    case abi::CellKind::Int16:
        payload.type = TypeCode::Int16;
        payload.int16 = cell.int16;
        return;
    case abi::CellKind::UInt16:
        payload.type = TypeCode::UInt16;
        payload.uint16 = cell.uint16;
        return;
    case abi::CellKind::UInt32:
        payload.type = TypeCode::UInt32;
        payload.uint32 = cell.uint32;
        return;
    case abi::CellKind::UInt64:
        payload.type = TypeCode::UInt64;
        payload.uint64 = cell.uint64;
        return;
    case abi::CellKind::Single:
        payload.type = TypeCode::Single;
        payload.single = cell.single;
        return;
    case abi::CellKind::Char16:
        payload.type = TypeCode::Char16;
        payload.char16 = cell.char16;
        return;
    default: ThrowCellHResult(Platform::abi::E_INVALIDARG, u"A cell has a kind that is not a CellKind.");
    }
}

}  // namespace detail

// The payload of cell into payload, a text's characters into text (the payload's string left
// null; a byte array's bytes borrowed from the cell): false for a Null cell (SQL NULL). Throws
// E_POINTER for a text, Guid or byte array cell without what its length promises, E_INVALIDARG
// for a kind that is not a CellKind, a kind past String where kinds takes those up to String
// only, and a Guid cell of a length other than 16.
inline bool PayloadOfCell(const abi::StateCell& cell, CellKinds kinds, Platform::abi::BoxPayload& payload, std::u16string_view& text) {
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
        if (cell.length > 0 && !cell.text) detail::ThrowCellHResult(Platform::abi::E_POINTER, u"A text cell has a length but no text.");
        payload.type = Platform::abi::TypeCode::String;
        if (cell.length > 0) text = std::u16string_view(cell.text, cell.length);
        return true;
    default: break;
    }
    const bool known = cell.kind > abi::CellKind::String && cell.kind <= abi::CellKind::Char16;
    if (known && kinds == CellKinds::UpToString)
        detail::ThrowCellHResult(Platform::abi::E_INVALIDARG,
                                 u"CreateStates and SaveCells take cells of the kinds Null to String only; "
                                 u"CreateStates2 and SaveCells2 take every kind.");
    detail::PayloadOfWiderCell(cell, payload);
    return true;
}

}  // namespace MorvaneData::Storage::impl
