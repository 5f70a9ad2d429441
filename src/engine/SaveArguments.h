// The arguments of one row of a save: a state's values read off its vector (in one visit under
// the vector's lock, or one by one), an update's values bound as they are read, or a row given
// as cells. What is read goes to the row's scratch, reused from row to row, which the caller
// hands to each step of the row's write.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "MorvaneData/Storage.abi.h"
#include "Platform/abi_boxes.h"
#include "Platform/com_ptr.h"
#include "engine/Save.h"
#include "metadata/MetadataClass.h"
#include "records/CellPayload.h"

namespace MorvaneData::Storage::impl {

class PersistentState;

// One value of a row as a statement's argument, with what saving needs of its member: the value
// bound as Bind binds it, or (read) a payload bound as it stands, one read off a platform box or
// a version raised by one. The box is held beside it (see RowScratch::boxes), so that the
// application replacing the state's value meanwhile cannot free it under the save.
struct SaveArgument {
    Platform::abi::IInspectable* value = nullptr;
    bool read = false;
    bool isPrimaryKey = false;
    bool isConcurrencyCheck = false;
    Platform::abi::BoxPayload payload{};
    std::u16string_view text;  // a text cell's characters, bound as they stand (its payload has no string)
};

// A version as an update's argument: a payload bound as it stands.
inline SaveArgument VersionArgument(int32_t version) {
    SaveArgument argument;
    argument.read = true;
    argument.payload.type = Platform::abi::TypeCode::Int32;
    argument.payload.int32 = version;
    return argument;
}

// What the write of one row reads and binds, reused from row to row of one save.
struct RowScratch {
    std::vector<SaveArgument> values;                                   // the row's values, as read
    std::vector<SaveArgument> arguments;                                // an update's, from its values (or its conditions)
    std::vector<Platform::com_ptr<Platform::abi::IInspectable>> boxes;  // of the row's values, held until written
    std::vector<abi::IPersistentValue*> heldValues;                     // references, released after each state
};

// What a save reads of a state's values: each value (an insert), each value with its member's
// flags (an update), or the values of key members only (a delete).
enum class ValuesNeeded { Values, WithMembers, Keys };

// The state's values in order, into scratch.values, their boxes held in scratch.boxes.
void ReadValues(PersistentState& state, ValuesNeeded needed, RowScratch& scratch);

// The arguments of an update from its values (each with its member's flags), into arguments:
// the assignments, with each version raised by one, then the conditions (the key and version
// values, in order).
void UpdateArguments(std::span<const SaveArgument> values, std::vector<SaveArgument>& arguments);

// An update whose statement this save has prepared already binds each value as it reads it, in
// one visit as ReadValues reads: each assignment as it comes (a version raised by one), then the
// conditions (the key and version values, in order), kept in scratch.arguments until every value
// is read. A number is bound with no reference to its box; a text's or bytes' box and the key's
// (for a conflict's message) are held in scratch.boxes as every save holds what it binds.
// Whatever UpdateArguments treats otherwise gives up: a value, member or box not of the
// component's or the platform's own, a version that is null or not a 32-bit integer, a value the
// engine refuses, fewer or more values than the statement has parameters. The state is then read
// and bound again as UpdateArguments reads it and meets the same outcome; what was bound
// meanwhile is bound again or cleared, and a statement left with a binding of a box no longer
// held is never stepped (a throw there ends the save, whose statements are then finalized).
class UpdateBinding {
public:
    UpdateBinding(sqlite3_stmt* statement, RowScratch& scratch) : m_statement(statement), m_scratch(scratch) {}

    // Binds state's values to the statement, which has parameterCount parameters. False when it
    // gave up.
    bool BindState(PersistentState& state, int parameterCount);

    // Whether a key value was met, and the last one's box (held in scratch.boxes, or null for
    // SQL NULL): what names the row in a conflict.
    bool HasKey() const noexcept { return m_hasKey; }
    Platform::abi::IInspectable* Key() const noexcept { return m_key; }

private:
    // Defined, inline, where BindState is: they run for each value.
    static Platform::abi::HRESULT Visit(void* context, Platform::abi::IInspectable* const* elements, uint32_t count) noexcept;
    bool Take(Platform::abi::IInspectable* element);
    bool BindConditions(int parameterCount);
    bool Bind(int index, const SaveArgument& argument);

    sqlite3_stmt* m_statement;
    RowScratch& m_scratch;
    int m_assigned = 0;  // parameters bound so far, all assignments
    bool m_hasKey = false;
    Platform::abi::IInspectable* m_key = nullptr;
};

// Runs the hook TEST_valuesRead, once a state's values are read and before they are bound.
inline void ValuesRead(PersistentState& state) {
    if (auto hook = TEST_valuesRead.load(std::memory_order_relaxed)) hook(state);
}

// ---- rows given as cells ---------------------------------------------------------------------

// What a save needs of the member a run's cell column fills.
struct CellMember {
    bool isPrimaryKey;
    bool isConcurrencyCheck;
};

// One parameter of the update of a row given as cells, in the order UpdateArguments gives its
// arguments: the cell it binds, and whether it is the version an assignment raises by one.
struct UpdateParameter {
    uint32_t cell;
    bool raisedVersion;
};

// The parameters of the update of a row whose cells fill members, in order: the assignments
// (every member but the key, a version raised by one), then the conditions (the key and version
// members). The same for every row of a run: made once a run.
inline void UpdateParametersOf(std::span<const CellMember> members, std::vector<UpdateParameter>& parameters) {
    parameters.clear();
    for (uint32_t i = 0; i < members.size(); ++i)
        if (!members[i].isPrimaryKey) parameters.push_back({i, members[i].isConcurrencyCheck});
    for (uint32_t i = 0; i < members.size(); ++i)
        if (members[i].isPrimaryKey || members[i].isConcurrencyCheck) parameters.push_back({i, false});
}

// One row of a run given as cells, with what the save needs of its run's members (and, for a
// Modified run, its update's parameters).
struct CellRow {
    const CellRows& run;
    std::span<const CellMember> members;
    std::span<const UpdateParameter> updateParameters;
    uint32_t row;

    int64_t* RowIdSlot() const noexcept { return run.rowIds ? run.rowIds + row : nullptr; }
    // The row's cells, one per member.
    const abi::StateCell* Cells() const noexcept { return run.cells + size_t{row} * members.size(); }
};

// A cell as a statement's argument, read as a platform box's payload is read: SQL NULL, or its
// kind and value, a text's characters and a byte array's bytes borrowed from the cell (the
// caller's for the whole save). The cell was checked with the run, of the kinds its entry takes.
inline SaveArgument ArgumentOf(const abi::StateCell& cell, CellMember member) {
    SaveArgument argument;
    argument.isPrimaryKey = member.isPrimaryKey;
    argument.isConcurrencyCheck = member.isConcurrencyCheck;
    argument.read = PayloadOfCell(cell, CellKinds::Every, argument.payload, argument.text);
    return argument;
}

// The arguments of row into values, in its run's member order: every cell, or (keysOnly) those
// of key members.
inline void CellArguments(const CellRow& row, bool keysOnly, std::vector<SaveArgument>& values) {
    values.clear();
    const abi::StateCell* cells = row.Cells();
    for (size_t i = 0; i < row.members.size(); ++i)
        if (!keysOnly || row.members[i].isPrimaryKey) values.push_back(ArgumentOf(cells[i], row.members[i]));
}

// Calls write(row) for every row of runs in order, until a write fails or stop() is true.
template <class Write, class Stop> Outcome ForEachCellRow(std::span<const CellRows> runs, Write&& write, Stop&& stop) {
    std::vector<CellMember> members;
    std::vector<UpdateParameter> updateParameters;
    for (const CellRows& run : runs) {
        members.clear();
        for (uint32_t index : run.members) {
            Platform::com_ptr<MetadataMember> member = run.metadataClass->MemberAt(index);
            members.push_back({member->IsPrimaryKey(), member->IsConcurrencyCheck()});
        }
        updateParameters.clear();
        if (run.status == abi::PersistentStatus::Modified) UpdateParametersOf(members, updateParameters);
        for (uint32_t row = 0; row < run.rowCount; ++row) {
            if (Outcome failure = write(CellRow{run, members, updateParameters, row}); failure.Failed()) return failure;
            if (stop()) return {};
        }
    }
    return {};
}

}  // namespace MorvaneData::Storage::impl
