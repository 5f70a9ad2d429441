#include "records/RowCells.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/abi_component.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "base/ComponentObject.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::abi::HRESULT;
using Platform::abi::IInspectable;
using Platform::abi::TypeCode;
using StateVector = Platform::abi::IVector<abi::IPersistentState*>;

namespace {

// The member slot of a value that is not the component's own: no member compares equal to it,
// so no later row is alike at that position.
const char kNotOwnValue = 0;

abi::RowCell ObjectCell() noexcept {
    abi::RowCell cell{};
    cell.payload.type = TypeCode::Object;
    return cell;
}

// The cell of a value's box, its text and bytes borrowed from the box.
void FillCell(IInspectable* box, abi::RowCell& cell) noexcept {
    cell.text = nullptr;
    cell.length = 0;
    if (!box) {
        cell.payload = Platform::abi::BoxPayload{};
        return;
    }
    if (Platform::abi::PlatformReadBox(box, &cell.payload) != Platform::abi::S_OK) {
        cell = ObjectCell();
        return;
    }
    if (cell.payload.type == TypeCode::String) {
        const char16_t* text = Platform::abi::WindowsGetStringRawBuffer(cell.payload.string, &cell.length);
        cell.text = cell.length ? text : nullptr;
        cell.payload.string = nullptr;
    }
}

// One row's values vector, read under its lock.
struct ValuesVisit {
    uint32_t count;
    abi::RowCell* cells;
    RowShape& shape;
    const abi::IMetadataClass* metadata;
    RowCellsRead result = RowCellsRead::NotInPlace;

    static HRESULT Visit(void* context, IInspectable* const* elements, uint32_t size) noexcept {
        auto& visit = *static_cast<ValuesVisit*>(context);
        visit.result = visit.Read(elements, size);
        return Platform::abi::S_OK;
    }

    RowCellsRead Read(IInspectable* const* elements, uint32_t size) noexcept {
        if (shape.taken && size != shape.valueCount) return RowCellsRead::Unlike;
        if (!shape.taken && size < count) return RowCellsRead::TooFewValues;
        for (uint32_t i = 0; i < count; ++i)
            if (!ReadValue(elements[i], i)) return RowCellsRead::Unlike;
        if (!shape.taken) {
            shape.taken = true;
            shape.metadata = metadata;
            shape.valueCount = size;
        }
        return RowCellsRead::Copied;
    }

    // The value at position i into its cell; false when the row is not alike at i.
    bool ReadValue(IInspectable* element, uint32_t i) noexcept {
        auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(element));
        if (!value) {
            if (shape.taken) return false;
            shape.members[i] = &kNotOwnValue;
            cells[i] = ObjectCell();
            return true;
        }
        bool alike = true;
        value->Peek([&](abi::IMetadataMember* member, IInspectable* box) {
            if (!shape.taken) shape.members[i] = member;
            else if (shape.members[i] != member) alike = false;
            if (alike) FillCell(box, cells[i]);
        });
        return alike;
    }
};

// The rows of a Data vector the platform made, read under its lock.
struct BlockVisit {
    uint32_t first;
    uint32_t rowCount;
    uint32_t memberCount;
    abi::RowCell* cells;
    const void* data;
    RowShape shape;
    uint32_t copied = 0;
    bool tooFewValues = false;

    static HRESULT Visit(void* context, IInspectable* const* elements, uint32_t size) noexcept {
        auto& visit = *static_cast<BlockVisit*>(context);
        if (visit.first < size) visit.Read(elements + visit.first, std::min(visit.rowCount, size - visit.first));
        return Platform::abi::S_OK;
    }

    void Read(IInspectable* const* rows, uint32_t available) noexcept {
        for (uint32_t r = 0; r < available; ++r) {
            abi::RowCell* row = cells + size_t{r} * memberCount;
            auto* state = KnownImplementationOf<PersistentState>(reinterpret_cast<abi::IPersistentState*>(rows[r]));
            RowCellsRead read = state ? state->CellsAt(memberCount, row, shape, data) : RowCellsRead::NotInPlace;
            if (read == RowCellsRead::NotInPlace && r == 0) {
                FillObjectCells(row);
                copied = 1;
                return;
            }
            if (read == RowCellsRead::TooFewValues) tooFewValues = true;
            if (read != RowCellsRead::Copied) return;
            ++copied;
        }
    }

    void FillObjectCells(abi::RowCell* row) const noexcept {
        for (uint32_t i = 0; i < memberCount; ++i) row[i] = ObjectCell();
    }
};

// The places GetRowCells reads in place are known by their vtables, which the first state and
// value taken through their interfaces confirm (see KnownImplementationOf). A read that has
// only ever read confirms none: row first is asked once, outside every lock, so that the block
// is read in place from the first call on.
void ConfirmImplementations(StateVector* data, uint32_t first) {
    if (detail::g_knownVtable<PersistentState, abi::IPersistentState>.load(std::memory_order_relaxed) &&
        detail::g_knownVtable<PersistentValue, abi::IPersistentValue>.load(std::memory_order_relaxed))
        return;
    try {
        if (first >= SizeOf(data)) return;
        com_ptr<abi::IPersistentState> state = ElementAt(data, first);
        PersistentState* own = state ? ImplementationOf<PersistentState>(state.get()) : nullptr;
        com_ptr<ValueVector> values = own ? own->Values() : nullptr;
        if (!values || SizeOf(values.get()) == 0) return;
        if (com_ptr<abi::IPersistentValue> value = ElementAt(values.get(), 0)) ImplementationOf<PersistentValue>(value.get());
    } catch (const Platform::HResultError&) {
        // Not ours, or unreadable: the block reads such rows as Object cells.
    }
}

[[noreturn]] void ThrowTooFewValues(uint32_t first, uint32_t memberCount) {
    std::u16string message(u"Row ");
    for (char digit : std::to_string(first)) message += static_cast<char16_t>(digit);
    message += u" of Data has fewer values than the ";
    for (char digit : std::to_string(memberCount)) message += static_cast<char16_t>(digit);
    message += u" cells a row was asked for.";
    Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(message));
}

}  // namespace

RowCellsRead PersistentState::CellsAt(uint32_t count, abi::RowCell* cells, RowShape& shape, const void* held) const noexcept {
    RowCellsRead result = RowCellsRead::NotInPlace;
    // The locks in the order every path takes them: state, then its vector, then a value.
    m_guard.Peek(m_values, m_metadata, [&](ValueVector* values, abi::IMetadataClass* metadata) {
        if (!values || values == held) return;
        if (shape.taken && metadata != shape.metadata) {
            result = RowCellsRead::Unlike;
            return;
        }
        ValuesVisit visit{count, cells, shape, metadata};
        if (Platform::abi::PlatformVisitVector(reinterpret_cast<IInspectable*>(values), &ValuesVisit::Visit, &visit) == Platform::abi::S_OK)
            result = visit.result;
    });
    return result;
}

uint32_t CopyRowCells(StateVector* data, uint32_t first, uint32_t rowCount, uint32_t memberCount, abi::RowCell* cells) {
    if (!data || rowCount == 0) return 0;
    ConfirmImplementations(data, first);
    // A row's members are kept on the stack up to a width most classes stay within.
    constexpr uint32_t kMembersOnStack = 32;
    const void* membersOnStack[kMembersOnStack];
    std::vector<const void*> membersOnHeap(memberCount > kMembersOnStack ? memberCount : 0);
    RowShape shape;
    shape.members = memberCount > kMembersOnStack ? membersOnHeap.data() : membersOnStack;
    BlockVisit visit{first, rowCount, memberCount, cells, data, shape};
    HRESULT visited = Platform::abi::PlatformVisitVector(reinterpret_cast<IInspectable*>(data), &BlockVisit::Visit, &visit);
    if (visited == Platform::abi::E_NOTIMPL) {
        // A Data vector made elsewhere is read through its interface, row by row.
        if (first >= SizeOf(data)) return 0;
        visit.FillObjectCells(cells);
        return 1;
    }
    Platform::CheckHResult(visited);
    if (visit.tooFewValues) ThrowTooFewValues(first, memberCount);
    return visit.copied;
}

}  // namespace MorvaneData::Storage::impl
