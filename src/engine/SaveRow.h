// Writing one row of a save: a state, or a row given as cells, by its own statement. Every write
// reaches the engine by one way: Execute takes the statement of its kind (prepared once a save,
// or kept from an earlier one), binds the row's arguments unless they are bound already, and
// Step steps it; a run of several rows (SaveRuns.h) binds and steps by the same two.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/Connection.h"
#include "engine/Outcome.h"
#include "engine/Save.h"
#include "engine/SaveArguments.h"
#include "engine/SaveStatements.h"
#include "engine/Schema.h"
#include "records/PersistentState.h"
#include "base/Prefetch.h"

namespace MorvaneData::Storage::impl {

// What every write of one save works with: its connection, the schema cache of the file and
// the save's statements.
struct SaveSession {
    Connection& connection;
    SchemaCache& schema;
    SaveStatements& statements;
};

// Where the row id of a row an insert writes goes: its state's RowId, or the slot of a row given
// as cells (none when the caller asked for none).
struct RowIdTarget {
    PersistentState* state = nullptr;
    int64_t* slot = nullptr;

    int64_t Get() const noexcept { return state ? state->RowId() : slot ? *slot : 0; }
    void Set(int64_t rowId) const noexcept {
        if (state) state->RowId(rowId);
        else if (slot) *slot = rowId;
    }
};

// Writes state by its status: an insert, an update or a delete; nothing for Unchanged.
Outcome WriteState(SaveSession& save, PersistentState& state, RowScratch& scratch);
// Writes row alone, as a state of its run's status holding its values is written alone.
Outcome WriteCellRow(SaveSession& save, const CellRow& row, RowScratch& scratch);

Outcome InsertState(SaveSession& save, PersistentState& state, RowScratch& scratch);
Outcome UpdateState(SaveSession& save, PersistentState& state, RowScratch& scratch);
Outcome DeleteState(SaveSession& save, PersistentState& state, RowScratch& scratch);

// The values of a New state, read once, as the arguments of its insert (in scratch.values).
void ReadInsertValues(PersistentState& state, RowScratch& scratch);
// The key values of a Deleted state, as the arguments of its delete (in scratch.values).
void ReadDeleteKeys(PersistentState& state, RowScratch& scratch);
// Inserts one row of metadataClass from its values as read, and gives target its row id.
Outcome InsertOne(SaveSession& save, MetadataClass& metadataClass, RowIdTarget target, std::span<const SaveArgument> values);
// Deletes one row of metadataClass by its key values as read.
Outcome DeleteOne(SaveSession& save, MetadataClass& metadataClass, RowIdTarget target, std::span<const SaveArgument> keys);

// The arguments of one execution: values, bound to parameters 1, 2, 3 ... in order; or none,
// bound already to boundTo, the statement of the execution's kind this save prepared.
struct RowArguments {
    std::span<const SaveArgument> values;
    SaveStatements::Entry* boundTo = nullptr;
};

// Takes the statement of kind for metadataClass (text, prepared once per save), binds arguments,
// steps it once. Returns the entry used, or null with the failure, which is the row's own: the
// statement is then gone, and the table forgotten when it may have changed under the schema cache.
SaveStatements::Entry* Execute(SaveSession& save, MetadataClass& metadataClass, SaveStatements::Kind kind, const std::u16string& text,
                               RowArguments arguments, Outcome& failure);
// Binds arguments to parameters 1, 2, 3 ... in order. The failure of a binding; a throw (for
// want of memory, or of a foreign value) is thrown on.
Outcome BindAll(Connection& connection, SaveStatements::Entry& entry, std::span<const SaveArgument> arguments);
// The one step of a write: steps entry, bound, and returns the engine's code. A statement that
// returns rows (a several-row insert's row ids) gives the first column of each to rowIds and is
// stepped to its end; without rowIds a row is not asked for, and its code returned.
// Inline: it runs for every row.
inline int Step(SaveStatements::Entry& entry, std::vector<int64_t>* rowIds = nullptr) {
    // Stepped: when binding it fails from now on, the failure is this save's (see PreparesAgain).
    entry.kept->reused = false;
    sqlite3_stmt* statement = entry.get();
    int code = sqlite3_step(statement);
    if (rowIds)
        for (; code == SQLITE_ROW; code = sqlite3_step(statement)) rowIds->push_back(sqlite3_column_int64(statement, 0));
    return code;
}

// The refusal of a row of status New, Modified or Deleted whose class its statement cannot
// write, before anything is prepared: two members of the statement's text name one column, or
// the class lacks what the statement needs. Success when neither.
Outcome Refusal(MetadataClass& metadataClass, abi::PersistentStatus status);

// A class whose members clash.first and clash.second name one column: its save would write one
// value where two were given.
Outcome Clashing(MetadataClass& metadataClass, const ColumnClash& clash);

// The state at index of states.
inline PersistentState& StateAt(const StateList& states, size_t index) {
    return *ImplementationOf<PersistentState>(Platform::CheckPointer(states[index].get()));
}

// The state at index, with the memory of the state kWriteAhead places on asked for: a read
// row's state, values, vector and boxes lie in the bytes from its state on (records/RowBlock.h),
// about 500 for a class of a handful of members, and are all read or written by its write.
inline PersistentState& NextToWrite(const StateList& states, size_t index) {
    constexpr size_t kWriteAhead = 2;
    constexpr size_t kRowBytes = 512;
    if (index + kWriteAhead < states.size()) PrefetchBytes(states[index + kWriteAhead].get(), kRowBytes);
    return StateAt(states, index);
}

}  // namespace MorvaneData::Storage::impl
