// Saving: the states of one save are written in one transaction, committed together or
// rolled back together; each state is an insert, an update under the version check, or a
// delete by key. Long runs of inserts or deletes of one class share several-row statements,
// with every outcome as if each state had its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "engine/Connection.h"
#include "engine/Operation.h"
#include "engine/Outcome.h"
#include "engine/Schema.h"
#include "records/CellPayload.h"

namespace MorvaneData::Storage::impl {

class PersistentState;
using StateList = std::vector<Platform::com_ptr<abi::IPersistentState>>;

// Whether a state of status is written: New, Modified and Deleted are.
bool Writes(abi::PersistentStatus status);

// Whether any of states is New, Modified or Deleted: a save of none of them reaches no file.
bool WritesAnything(const StateList& states);

// Writes states on the operation's open connection in one transaction. With the operation's
// autoUpdateSchema, first makes sure the table of every state's class is complete.
Outcome Save(const Operation& operation, const StateList& states);

class MetadataClass;

// Rows of one class given as cells (see abi::CellRun), checked by the caller: the class is the
// component's own, the status New, Modified or Deleted, each member index names a member of the
// component's own, and each cell is one PayloadOfCell reads (records/CellPayload.h). Row r's
// value for members[i] is cells[r * members.size() + i]; rowIds (New only, or null) has a slot
// for each row's id, as a state's RowId.
struct CellRows {
    MetadataClass* metadataClass;
    abi::PersistentStatus status;
    std::span<const uint32_t> members;
    uint32_t rowCount;
    const abi::StateCell* cells;
    int64_t* rowIds;
};

// The runs as CellRows, each checked as CellRows asks, its cells of the kinds given (see
// abi::IDatabase4::SaveCells and abi::IDatabase7::SaveCells2 for the failures, which are
// thrown); held keeps their classes. Once all are checked, each New row's row id slot is 0.
std::vector<CellRows> CheckedCellRuns(std::span<const abi::CellRun> runs, CellKinds kinds,
                                      std::vector<Platform::com_ptr<MetadataClass>>& held);

// Writes the rows of runs, in order, on the operation's open connection in one transaction: each
// row exactly as Save writes a state of its run's class and status holding those values in that
// order (the same statements, arguments, failures and results). With the operation's
// autoUpdateSchema, first makes sure the table of every run's class is complete.
Outcome SaveCells(const Operation& operation, std::span<const CellRows> runs);

// Test hook: when set, runs after a state's values are read and before they are bound.
inline std::atomic<void (*)(PersistentState&)> TEST_valuesRead{nullptr};

}  // namespace MorvaneData::Storage::impl
