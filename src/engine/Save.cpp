// Every save is one pass over its rows in one transaction: one row at a time (SaveRow.h), or,
// for a list as long as a several-row statement, joining runs of them (SaveRuns.h). A batched
// pass that meets trouble is rolled back and made again one row at a time, in a transaction of
// its own (WithReplay), so that each row meets exactly its own outcome.
#include "engine/Save.h"

#include <algorithm>

#include "Platform/Object.h"
#include "engine/OperationControl.h"
#include "engine/SaveArguments.h"
#include "engine/SaveRow.h"
#include "engine/SaveRuns.h"
#include "engine/SaveStatements.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "base/Prefetch.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;

namespace {

template <class Pass> Outcome WithReplay(const Operation& operation, bool batched, Pass&& pass);
template <class Writer> Outcome InTransaction(const Operation& operation, bool& replay, Writer&& write);
Outcome WriteEach(SaveSession& save, RowScratch& scratch, const StateList& states, OperationControl& control);
Outcome WriteCellsEach(SaveSession& save, RowScratch& scratch, std::span<const CellRows> runs, OperationControl& control);
uint64_t CountWritten(const StateList& states);
std::vector<int64_t> RowIdsOf(const StateList& states);
void RestoreRowIds(const StateList& states, const std::vector<int64_t>& rowIds) noexcept;
Outcome EnsureTableOf(const Operation& operation, MetadataClass& metadataClass);

constexpr const char16_t* kBegin = u"begin transaction";
constexpr const char16_t* kCommit = u"commit";

}  // namespace

bool Writes(abi::PersistentStatus status) {
    return status == abi::PersistentStatus::New || status == abi::PersistentStatus::Modified || status == abi::PersistentStatus::Deleted;
}

bool WritesAnything(const StateList& states) {
    for (size_t i = 0; i < states.size(); ++i) {
        PrefetchAhead(states, i);
        const auto status = static_cast<abi::PersistentStatus>(StateAt(states, i).Status());
        if (status == abi::PersistentStatus::New || status == abi::PersistentStatus::Modified || status == abi::PersistentStatus::Deleted)
            return true;
    }
    return false;
}

Outcome Save(const Operation& operation, const StateList& states) {
    if (operation.autoUpdateSchema) {
        // A run of states of one class checks its table once: the check right after a check of
        // the same class finds all it looks for in the cache, and so does nothing.
        com_ptr<abi::IMetadataClass> ensured;
        for (size_t i = 0; i < states.size(); ++i) {
            PersistentState& state = StateAt(states, i);
            if (ensured && state.HasMetadata(ensured.get())) continue;
            com_ptr<abi::IMetadataClass> metadata = state.Metadata();
            MetadataClass* metadataClass = ImplementationOf<MetadataClass>(Platform::CheckPointer(metadata.get()));
            if (Outcome failure = EnsureTableOf(operation, *metadataClass); failure.Failed()) return failure;
            ensured = std::move(metadata);
        }
    }
    OperationControl& control = operation.control;
    // A canceled save leaves every state as it found it: the row ids its inserts gave back are
    // put back, whichever way the save ends (an exception included). The end is decided here,
    // once: a cancel after a save that failed would otherwise end it Canceled with the row ids
    // of the rows rolled back.
    struct RestoreOnCancel {
        const StateList& states;
        OperationControl& control;
        std::vector<int64_t> rowIds;
        ~RestoreOnCancel() {
            if (control.Cancelable() && !control.Finish()) RestoreRowIds(states, rowIds);
        }
    } restore{states, control, {}};
    if (control.Cancelable()) {
        control.Total(CountWritten(states));
        restore.rowIds = RowIdsOf(states);
    }
    // A list shorter than one several-row insert holds no run to join.
    return WithReplay(operation, states.size() >= kRowsPerStatement,
                      [&](SaveSession& save, RowScratch& scratch, bool batched, bool& replay) {
                          return batched ? WriteBatched(save, scratch, states, replay, control) : WriteEach(save, scratch, states, control);
                      });
}

Outcome SaveCells(const Operation& operation, std::span<const CellRows> runs) {
    size_t rows = 0;
    for (const CellRows& run : runs) rows += run.rowCount;
    OperationControl& control = operation.control;
    control.Total(rows);
    // As Save's states, a canceled save's New rows keep the row ids the call gave their slots: 0.
    struct ZeroOnCancel {
        std::span<const CellRows> runs;
        OperationControl& control;
        ~ZeroOnCancel() {
            if (!control.Cancelable() || control.Finish()) return;
            for (const CellRows& run : runs)
                if (run.rowIds) std::fill_n(run.rowIds, run.rowCount, int64_t{0});
        }
    } zero{runs, control};
    if (operation.autoUpdateSchema) {
        const MetadataClass* ensured = nullptr;
        for (const CellRows& run : runs) {
            if (run.metadataClass == ensured) continue;
            if (Outcome failure = EnsureTableOf(operation, *run.metadataClass); failure.Failed()) return failure;
            ensured = run.metadataClass;
        }
    }
    // As Save: a list shorter than one several-row statement holds no run to join.
    return WithReplay(
        operation, rows >= static_cast<size_t>(kRowsPerStatement), [&](SaveSession& save, RowScratch& scratch, bool batched, bool& replay) {
            return batched ? WriteCellsBatched(save, scratch, runs, replay, control) : WriteCellsEach(save, scratch, runs, control);
        });
}

namespace {

// Runs pass(save, scratch, batched, replay) in one transaction, batched if asked; a batched pass
// that asks for replay is made again one row at a time, in a transaction of its own.
template <class Pass> Outcome WithReplay(const Operation& operation, bool batched, Pass&& pass) {
    bool replay = false;
    Outcome outcome = InTransaction(operation, replay,
                                    [&](SaveSession& save, RowScratch& scratch) { return pass(save, scratch, batched, replay); });
    if (!replay) return outcome;
    // A pass stopped by a cancel is not made again.
    if (operation.control.CancelRequested()) return Outcome::Canceled();
    // The rollback could not end the transaction, so the connection went: nothing to replay on.
    if (!operation.connection.IsOpen()) return Outcome::Engine(nullptr, SQLITE_ABORT, kBegin);
    operation.control.PassBegins();
    return InTransaction(operation, replay, [&](SaveSession& save, RowScratch& scratch) { return pass(save, scratch, false, replay); });
}

// Runs write(save, scratch), which writes with the statements it is given, in one transaction
// and commits it. A write that fails, or that sets replay (asking for the pass to be made
// again), is rolled back whole and writes nothing; so is one that a cancel stops, by its own
// check between rows, by the engine's interrupt inside a statement or at the commit, which a
// cancel no longer reaches once the control has let it begin.
template <class Writer> Outcome InTransaction(const Operation& operation, bool& replay, Writer&& write) {
    Connection& connection = operation.connection;
    replay = false;
    Outcome outcome = connection.ExecKept(kBegin);
    if (outcome.Failed()) return outcome;
    TransactionGuard transaction(connection);
    {
        // The boxes the scratch holds outlive the statements bound to them.
        RowScratch scratch;
        SaveStatements statements;
        SaveSession save{connection, operation.schema, statements};
        Outcome failure;
        {
            InterruptOnCancel interrupt(connection, operation.control);
            failure = write(save, scratch);
        }
        if (failure.Failed() || replay) {
            statements.FinalizeAll();
            transaction.Abandon();
            return failure;
        }
        statements.KeepAll(connection);
    }

    if (!operation.control.BeginCommit()) {
        transaction.Abandon();
        return Outcome::Canceled();
    }
    outcome = connection.ExecKept(kCommit);
    // A commit the engine refused (a reader holding the file, say) leaves the transaction open:
    // roll it back so that its rows are not seen by later reads nor block later saves.
    if (outcome.Failed()) transaction.Abandon();
    else transaction.Committed();
    return outcome;
}

// One state at a time, as each state's own statement.
Outcome WriteEach(SaveSession& save, RowScratch& scratch, const StateList& states, OperationControl& control) {
    for (size_t i = 0; i < states.size(); ++i) {
        PersistentState& state = NextToWrite(states, i);
        if (!control.NextRow(i, Writes(static_cast<abi::PersistentStatus>(state.Status())))) return Outcome::Canceled();
        if (Outcome failure = WriteState(save, state, scratch); failure.Failed()) return failure;
    }
    return {};
}

// One row given as cells at a time, each as a state of its run's status holding its values.
Outcome WriteCellsEach(SaveSession& save, RowScratch& scratch, std::span<const CellRows> runs, OperationControl& control) {
    uint64_t index = 0;
    return ForEachCellRow(
        runs,
        [&](const CellRow& row) {
            if (!control.NextRow(index++, true)) return Outcome::Canceled();
            return WriteCellRow(save, row, scratch);
        },
        [] { return false; });
}

// The states a save writes: New, Modified and Deleted.
uint64_t CountWritten(const StateList& states) {
    uint64_t count = 0;
    for (size_t i = 0; i < states.size(); ++i) {
        PrefetchAhead(states, i);
        if (states[i] && Writes(static_cast<abi::PersistentStatus>(StateAt(states, i).Status()))) ++count;
    }
    return count;
}

std::vector<int64_t> RowIdsOf(const StateList& states) {
    std::vector<int64_t> rowIds(states.size());
    for (size_t i = 0; i < states.size(); ++i)
        if (states[i]) rowIds[i] = StateAt(states, i).RowId();
    return rowIds;
}

void RestoreRowIds(const StateList& states, const std::vector<int64_t>& rowIds) noexcept {
    for (size_t i = 0; i < rowIds.size(); ++i)
        if (states[i]) StateAt(states, i).RowId(rowIds[i]);
}

// EnsureTable for a save with AutoUpdateSchema, which first refuses a class whose members name
// one column as its states would be refused: the table is not made or changed for them.
Outcome EnsureTableOf(const Operation& operation, MetadataClass& metadataClass) {
    if (const ColumnClash& clash = metadataClass.CreateTableClash(); clash.found) return Clashing(metadataClass, clash);
    return EnsureTable(operation, metadataClass);
}

}  // namespace

}  // namespace MorvaneData::Storage::impl
