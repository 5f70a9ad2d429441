// The batched runs of a save: runs of consecutive New states, and runs of Deleted states, of one
// class are written by several-row statements, bound and stepped as one row's statement is
// (SaveRow.h). Such a statement counts only when every one of its rows is written exactly as
// its own statement would write it: one row each, nothing refused. Anything else (a failure of
// binding or stepping, a row the table ignored, a key with no row) asks for replay and stops:
// the save is then rolled back and made again one row at a time, so that each row meets exactly
// its own outcome, the failing one its own statement's code, text and message.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/com_ptr.h"
#include "engine/Outcome.h"
#include "engine/Save.h"
#include "engine/SaveArguments.h"
#include "engine/SaveRow.h"
#include "engine/SaveStatements.h"
#include "metadata/MetadataClass.h"

namespace MorvaneData::Storage::impl {

// A run of consecutive New states of one class is written by several-row inserts of up to this
// many states each (fewer where the engine's parameter limit asks it); a run shorter than one
// such statement, and the tail of a longer one, is written one state at a time. Each execution
// of a statement that returns its row ids costs the engine a temporary table, about as much as
// writing 20 rows alone: 8 rows a statement were slower than none, 64 the fastest (5,000 New
// states: 16, 32, 64, 128 rows 3 %, 10 %, 13 %, 13 % fewer instructions than one at a time).
// A statement whose row ids are counted from the last one instead (see RunStatement) pays no
// such table.
constexpr int kRowsPerStatement = 64;

// While set, several-row inserts return their row ids even where the ids could be counted from
// the last one (RowIdsCounted in SaveRuns.cpp), so that a test can compare the two ways.
inline std::atomic<bool> TEST_rowIdsReturned{false};

// Writes states in order as WriteState does, joining runs into several-row statements. On
// replay (a batch met trouble, or a throw left rows read and not written) the pass wrote
// nothing that counts, and the New states have the row ids they had before it.
Outcome WriteBatched(SaveSession& save, RowScratch& scratch, const StateList& states, bool& replay, OperationControl& control);
// The same for the rows of runs given as cells, each written as WriteCellRow writes it.
Outcome WriteCellsBatched(SaveSession& save, RowScratch& scratch, std::span<const CellRows> runs, bool& replay, OperationControl& control);

// What a run of one kind needs: the status of its states, its one-state and several-state
// statements, how a state's arguments are read (into the scratch, with their boxes), and how one
// state is written alone from them.
struct RunKind {
    abi::PersistentStatus status;
    SaveStatements::Kind single;
    SaveStatements::Kind rows;
    const RowsText& (MetadataClass::*rowsText)();
    std::u16string_view (MetadataClass::*lack)();
    void (*read)(PersistentState& state, RowScratch& scratch);
    Outcome (*writeOne)(SaveSession& save, MetadataClass& metadataClass, RowIdTarget target, std::span<const SaveArgument> arguments);
};

// Consecutive rows of one class and kind, their arguments read and their boxes held, waiting to
// be written together.
struct PendingRun {
    const RunKind* kind = nullptr;
    Platform::com_ptr<abi::IMetadataClass> heldClass;
    MetadataClass* metadataClass = nullptr;
    int rows = 0;                                                       // the rows one statement writes
    int rowParameters = 0;                                              // the arguments of each row
    std::vector<RowIdTarget> targets;                                   // where each row's id goes, in order
    std::vector<SaveArgument> arguments;                                // rowParameters per row, in row order
    std::vector<Platform::com_ptr<Platform::abi::IInspectable>> boxes;  // every argument's box, held until stepped
    std::vector<int64_t> rowIds;

    bool Empty() const noexcept { return targets.empty(); }
    std::span<const SaveArgument> ArgumentsOf(size_t index) const {
        return std::span<const SaveArgument>(arguments).subspan(index * static_cast<size_t>(rowParameters), rowParameters);
    }
    void Clear() noexcept {
        targets.clear();
        arguments.clear();
        boxes.clear();
        kind = nullptr;
        metadataClass = nullptr;
        heldClass = nullptr;
    }
};

// One batched pass: each row given to Write is joined to the waiting run of its class and kind,
// written alone, or (an update) written after the run.
class BatchedWrite {
public:
    BatchedWrite(SaveSession& save, RowScratch& scratch) : m_save(save), m_scratch(scratch) {}

    Outcome Write(PersistentState& state);
    // The same for a row given as cells.
    Outcome Write(const CellRow& row);
    // Writes the rows still waiting.
    Outcome Finish() { return Flush(); }
    bool Replay() const noexcept { return m_replay; }
    // Gives the New rows of this pass back the row ids they had before it: a pass that is
    // replayed leaves them as the replay alone sets them.
    void RestoreRowIds() noexcept {
        for (const auto& [target, rowId] : m_rowIdsBefore) target.Set(rowId);
    }
    // Whether rows were read and not yet written: a failure now cannot be theirs alone.
    bool Pending() const noexcept { return !m_run.Empty(); }

private:
    Outcome Join(const RunKind& kind, PersistentState& state);
    // Joins a row to the waiting run, read by read, its row id going to target; writeAlone
    // writes it alone when its class writes one row at a time.
    template <class Read, class WriteAlone>
    Outcome JoinRow(const RunKind& kind, MetadataClass& metadataClass, RowIdTarget target, Read&& read, WriteAlone&& writeAlone);
    int RowsFor(const RunKind& kind, MetadataClass& metadataClass);
    void Decide(const RunKind& kind, const MetadataClass& metadataClass, int rows);
    Outcome Flush();
    void WriteRows();
    SaveStatements::Entry* RunStatement(const RunKind& kind, MetadataClass& metadataClass, const RowsText& rows, int count);

    SaveSession& m_save;
    RowScratch& m_scratch;
    PendingRun m_run;
    // Per class and kind, the rows per statement once decided (0: written one at a time).
    struct Decision {
        const MetadataClass* metadataClass;
        const RunKind* kind;
        int rows;
    };
    std::vector<Decision> m_decided;
    std::vector<std::pair<RowIdTarget, int64_t>> m_rowIdsBefore;  // every New row met, in order
    bool m_replay = false;
};

}  // namespace MorvaneData::Storage::impl
