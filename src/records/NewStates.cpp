#include "records/NewStates.h"

#include <string_view>
#include <vector>

#include "Platform/String.h"
#include "Platform/abi_component.h"
#include "records/CellPayload.h"
#include "records/RowBlock.h"
#include "records/SharedBoxes.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;

namespace {

// A cell as its block places it: the box's payload, its text and the bytes both take (none for a
// box shared across the call, as a read shares it, or for one made alone: a byte array, whose
// size is its length's, as a read makes it).
struct PlannedCell {
    bool null = false;
    bool shared = false;
    bool alone = false;
    Platform::abi::BoxPayload payload{};
    BlockText text;
    // Not reset for a null cell, where it may still hold an earlier row's size: test null before
    // reading it.
    uint32_t boxSize = 0;
};

void Plan(const abi::StateCell& cell, CellKinds kinds, PlannedCell& planned) {
    planned.shared = false;
    planned.alone = false;
    planned.text.Clear();
    std::u16string_view text;
    planned.null = !PayloadOfCell(cell, kinds, planned.payload, text);
    if (planned.null) return;
    if (planned.payload.type == Platform::abi::TypeCode::String) planned.text.Plan(text, planned.payload);
    planned.shared = SharedBoxes::Shares(planned.payload);
    planned.alone = planned.payload.type == Platform::abi::TypeCode::UInt8Array;
    planned.boxSize = planned.shared || planned.alone ? 0 : Platform::abi::PlatformBoxSize(planned.payload.type) + planned.text.stringSize;
}

// The members at the indexes, each checked once for every row.
std::vector<com_ptr<abi::IMetadataMember>> MembersAt(abi::IMetadataClass* metadata, std::span<const uint32_t> indexes) {
    com_ptr<Platform::abi::IVector<abi::IMetadataMember*>> members;
    if (metadata) Platform::CheckHResult(metadata->get_Members(members.put()));
    if (!members) Platform::ThrowHResult(Platform::abi::E_BOUNDS, String(u"The state has no class, or its class no Members vector."));
    std::vector<com_ptr<abi::IMetadataMember>> found;
    found.reserve(indexes.size());
    for (uint32_t index : indexes) found.push_back(ElementAt(members.get(), index));
    return found;
}

struct RowContext {
    abi::IMetadataClass* metadata;
    int32_t status;
    CellKinds kinds;
    const std::vector<com_ptr<abi::IMetadataMember>>& members;
    std::vector<PlannedCell> cells;
    PendingElements<abi::IPersistentValue> values;
    SharedBoxes shared;
    RowMemory::Reserve memory;  // the call's rows, taken from kept memory a batch at a time as a read's are
};

com_ptr<abi::IPersistentState> MakeRow(RowContext& row, const abi::StateCell* cells) {
    auto valueCount = static_cast<uint32_t>(row.members.size());
    uint32_t boxBytes = 0, ownObjects = 0;
    for (uint32_t i = 0; i < valueCount; ++i) {
        PlannedCell& planned = row.cells[i];
        Plan(cells[i], row.kinds, planned);
        if (planned.null || planned.shared || planned.alone) continue;
        boxBytes += planned.boxSize;
        ownObjects += planned.text.stringSize > 0 ? 2 : 1;
    }
    row.values.Release();
    // The values, the boxes and texts, the vector, the state.
    RowBlockMaker block(valueCount, boxBytes, valueCount + ownObjects + 2, row.memory);
    uint32_t boxOffset = 0;
    for (uint32_t i = 0; i < valueCount; ++i) {
        auto value = com_ptr<PersistentValue>::attach(block.PlaceValue(i));
        value->FillMember(row.members[i].get());
        PlannedCell& planned = row.cells[i];
        if (planned.shared) {
            value->FillValue(row.shared.For(planned.payload));
        } else if (planned.alone) {
            com_ptr<Platform::abi::IInspectable> box;
            Platform::CheckHResult(Platform::abi::PlatformCreateBox(&planned.payload, Platform::impl::CurrentModule(), box.put()));
            value->FillValue(std::move(box));
        } else if (!planned.null) {
            value->FillValue(block.PlaceBox(boxOffset, planned.text, planned.payload));
            boxOffset += planned.boxSize;
        }
        row.values.Add(std::move(value));
    }
    com_ptr<Platform::abi::IInspectable> made = row.values.HandOver(
        [&](uint32_t count, abi::IPersistentValue** items) { return block.PlaceVector(count, items); });
    // The platform hands out the new vector as its IVector of the element asked for.
    auto values = com_ptr<ValueVector>::attach(reinterpret_cast<ValueVector*>(made.detach()));
    return com_ptr<abi::IPersistentState>::attach(block.PlaceState(row.metadata, row.status, std::move(values)));
}

}  // namespace

com_ptr<StateVector> MakeNewStates(abi::IMetadataClass* metadata, int32_t status, std::span<const uint32_t> memberIndexes,
                                   uint32_t rowCount, const abi::StateCell* cells, CellKinds kinds) {
    RowContext row{metadata, status, kinds, MembersAt(metadata, memberIndexes), {}, {}, {}, {}};
    if (rowCount > 0 && !memberIndexes.empty() && !cells) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"No cells were given."));
    row.cells.resize(memberIndexes.size());
    row.values.Reserve(memberIndexes.size());
    PendingElements<abi::IPersistentState> states;
    states.Reserve(rowCount);
    for (uint32_t r = 0; r < rowCount; ++r) states.Add(MakeRow(row, cells + size_t{r} * memberIndexes.size()));
    return states.MakeVector();
}

}  // namespace MorvaneData::Storage::impl
