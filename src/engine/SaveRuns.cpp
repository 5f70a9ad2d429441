#include "engine/SaveRuns.h"

#include <algorithm>
#include <memory>
#include <string>

#include "engine/OperationControl.h"
#include "engine/Statement.h"
#include "records/PersistentState.h"

namespace MorvaneData::Storage::impl {

namespace {

template <class WriteAll> Outcome WriteBatchedBy(SaveSession& save, RowScratch& scratch, bool& replay, WriteAll&& writeAll);
bool KeyIsUnique(Connection& connection, MetadataClass& metadataClass, std::u16string_view keyName);
bool RowIdsCounted(Connection& connection, MetadataClass& metadataClass, std::u16string_view key);
void TakeValueBoxes(RowScratch& scratch, std::vector<Platform::com_ptr<Platform::abi::IInspectable>>& boxes);

const RunKind kInsertRun{abi::PersistentStatus::New,
                         SaveStatements::Kind::Insert,
                         SaveStatements::Kind::InsertRows,
                         &MetadataClass::InsertRows,
                         &MetadataClass::InsertLack,
                         &ReadInsertValues,
                         &InsertOne};
const RunKind kDeleteRun{abi::PersistentStatus::Deleted,
                         SaveStatements::Kind::Delete,
                         SaveStatements::Kind::DeleteRows,
                         &MetadataClass::DeleteRows,
                         &MetadataClass::DeleteLack,
                         &ReadDeleteKeys,
                         &DeleteOne};

}  // namespace

// A cancel stops the pass before the next row (a run waiting for rows is then never written)
// or, from the engine's interrupt, inside a run's statement.
Outcome WriteBatched(SaveSession& save, RowScratch& scratch, const StateList& states, bool& replay, OperationControl& control) {
    return WriteBatchedBy(save, scratch, replay, [&](BatchedWrite& writer) {
        Outcome failure;
        for (size_t i = 0; i < states.size() && !failure.Failed() && !writer.Replay(); ++i) {
            PersistentState& state = NextToWrite(states, i);
            if (!control.NextRow(i, Writes(static_cast<abi::PersistentStatus>(state.Status())))) return Outcome::Canceled();
            failure = writer.Write(state);
        }
        return failure;
    });
}

Outcome WriteCellsBatched(SaveSession& save, RowScratch& scratch, std::span<const CellRows> runs, bool& replay, OperationControl& control) {
    uint64_t index = 0;
    return WriteBatchedBy(save, scratch, replay, [&](BatchedWrite& writer) {
        return ForEachCellRow(
            runs,
            [&](const CellRow& row) {
                if (!control.NextRow(index++, true)) return Outcome::Canceled();
                return writer.Write(row);
            },
            [&] { return writer.Replay(); });
    });
}

Outcome BatchedWrite::Write(PersistentState& state) {
    switch (static_cast<abi::PersistentStatus>(state.Status())) {
    case abi::PersistentStatus::New: return Join(kInsertRun, state);
    case abi::PersistentStatus::Deleted: return Join(kDeleteRun, state);
    case abi::PersistentStatus::Modified:
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
        return UpdateState(m_save, state, m_scratch);
    default: return {};  // writes nothing: a run goes on past it
    }
}

Outcome BatchedWrite::Write(const CellRow& row) {
    if (row.run.status == abi::PersistentStatus::Modified) {
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
        return WriteCellRow(m_save, row, m_scratch);
    }
    const bool insert = row.run.status == abi::PersistentStatus::New;
    const RowIdTarget target{nullptr, row.RowIdSlot()};
    if (insert) m_rowIdsBefore.emplace_back(target, target.Get());
    return JoinRow(
        insert ? kInsertRun : kDeleteRun, *row.run.metadataClass, target, [&] { CellArguments(row, !insert, m_scratch.values); },
        [&] { return WriteCellRow(m_save, row, m_scratch); });
}

Outcome BatchedWrite::Join(const RunKind& kind, PersistentState& state) {
    const RowIdTarget target{&state};
    if (kind.status == abi::PersistentStatus::New) m_rowIdsBefore.emplace_back(target, state.RowId());
    MetadataClass& metadataClass = m_save.statements.ClassOf(state);
    return JoinRow(
        kind, metadataClass, target, [&] { kind.read(state, m_scratch); },
        [&] {
            return kind.status == abi::PersistentStatus::New ? InsertState(m_save, state, m_scratch)
                                                             : DeleteState(m_save, state, m_scratch);
        });
}

template <class Read, class WriteAlone>
Outcome BatchedWrite::JoinRow(const RunKind& kind, MetadataClass& metadataClass, RowIdTarget target, Read&& read, WriteAlone&& writeAlone) {
    if (!m_run.Empty() && (m_run.metadataClass != &metadataClass || m_run.kind != &kind))
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
    int rows = m_run.Empty() ? RowsFor(kind, metadataClass) : m_run.rows;
    if (m_replay) return {};
    if (rows < 2) return writeAlone();

    read();
    // A row with more or fewer arguments than the statement has parameters fails, or binds
    // NULLs, as it does alone.
    const int rowParameters = (metadataClass.*kind.rowsText)().rowParameters;
    if (m_scratch.values.size() != static_cast<size_t>(rowParameters)) {
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
        return kind.writeOne(m_save, metadataClass, target, m_scratch.values);
    }
    if (m_run.Empty()) {
        m_run.kind = &kind;
        // The class of rows given as cells is held by the caller of the save.
        m_run.heldClass = target.state ? m_save.statements.HeldClass() : nullptr;
        m_run.metadataClass = &metadataClass;
        m_run.rows = rows;
        m_run.rowParameters = rowParameters;
    }
    m_run.targets.push_back(target);
    m_run.arguments.insert(m_run.arguments.end(), m_scratch.values.begin(), m_scratch.values.end());
    TakeValueBoxes(m_scratch, m_run.boxes);
    if (m_run.targets.size() == static_cast<size_t>(m_run.rows)) WriteRows();
    return {};
}

// How many rows of metadataClass one several-row statement of kind writes; below 2 when its
// rows are written one at a time (a class the statement refuses, a statement that does not match
// the one-row statement).
int BatchedWrite::RowsFor(const RunKind& kind, MetadataClass& metadataClass) {
    for (const Decision& decision : m_decided)
        if (decision.metadataClass == &metadataClass && decision.kind == &kind) return decision.rows;
    if (!(metadataClass.*kind.lack)().empty()) return 0;
    const RowsText& rows = (metadataClass.*kind.rowsText)();
    if (rows.empty()) return 0;
    // The first row of a class is written alone, preparing its statement: a failure to prepare
    // is then that row's own.
    SaveStatements::Entry* single = m_save.statements.Find(metadataClass, kind.single);
    if (!single) return 0;
    int count = 0;
    if (single->parameterCount == rows.rowParameters && single->hasAutoIncrement == rows.returnsRowId &&
        (rows.keyName.empty() || KeyIsUnique(m_save.connection, metadataClass, rows.keyName))) {
        int limit = sqlite3_limit(m_save.connection.Handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        count = std::min(kRowsPerStatement, limit / rows.rowParameters);
    }
    // A statement that failed for want of memory may have ended the transaction: replay.
    if (sqlite3_get_autocommit(m_save.connection.Handle())) m_replay = true;
    Decide(kind, metadataClass, count);
    return count;
}

void BatchedWrite::Decide(const RunKind& kind, const MetadataClass& metadataClass, int rows) {
    for (Decision& decision : m_decided)
        if (decision.metadataClass == &metadataClass && decision.kind == &kind) {
            decision.rows = rows;
            return;
        }
    m_decided.push_back({&metadataClass, &kind, rows});
}

// Writes the waiting rows one at a time.
Outcome BatchedWrite::Flush() {
    if (m_run.Empty()) return {};
    Outcome failure;
    for (size_t i = 0; i < m_run.targets.size() && !failure.Failed(); ++i)
        failure = m_run.kind->writeOne(m_save, *m_run.metadataClass, m_run.targets[i], m_run.ArgumentsOf(i));
    m_run.Clear();
    return failure;
}

void BatchedWrite::WriteRows() {
    const RunKind& kind = *m_run.kind;
    MetadataClass& metadataClass = *m_run.metadataClass;
    const RowsText& rows = (metadataClass.*kind.rowsText)();
    const int count = static_cast<int>(m_run.targets.size());
    SaveStatements::Entry* entry = RunStatement(kind, metadataClass, rows, count);
    if (!entry) return;
    bool bound = false;
    try {
        bound = !BindAll(m_save.connection, *entry, m_run.arguments).Failed();
    } catch (...) {
    }
    if (!bound) {
        m_replay = true;
        return;
    }
    sqlite3* handle = m_save.connection.Handle();
    m_run.rowIds.clear();
    int code = Step(*entry, &m_run.rowIds);
    const int64_t last = sqlite3_last_insert_rowid(handle);
    bool whole = code == SQLITE_DONE && sqlite3_changes(handle) == count;
    // Counted ids hold only where the statement inserted exactly its rows; anything else is
    // replayed one row at a time, each row then reading its own id.
    if (whole && entry->countsRowIds) whole = m_run.rowIds.empty() && last >= count;
    else if (whole && rows.returnsRowId) whole = m_run.rowIds.size() == static_cast<size_t>(count) && m_run.rowIds.back() == last;
    sqlite3_reset(entry->get());
    if (!whole) {
        m_replay = true;
        return;
    }
    if (entry->countsRowIds)
        for (int i = 0; i < count; ++i) m_run.targets[i].Set(last - count + 1 + i);
    else if (rows.returnsRowId)
        for (int i = 0; i < count; ++i) m_run.targets[i].Set(m_run.rowIds[i]);
    m_run.Clear();
}

// The several-row statement of kind for count rows of metadataClass; or null, having decided what
// the run does instead.
SaveStatements::Entry* BatchedWrite::RunStatement(const RunKind& kind, MetadataClass& metadataClass, const RowsText& rows, int count) {
    if (SaveStatements::Entry* entry = m_save.statements.Find(metadataClass, kind.rows)) return entry;
    // Decided once a save, when the first statement of the class fills: a save whose runs are
    // all shorter reads nothing for it. The save has written a row of the table by then.
    const bool countsRowIds = rows.returnsRowId && !rows.countedKey.empty() && !TEST_rowIdsReturned.load(std::memory_order_relaxed) &&
                              RowIdsCounted(m_save.connection, metadataClass, rows.countedKey);
    int code = SQLITE_OK;
    // A read that failed for want of memory may have ended the transaction: replay.
    if (sqlite3_get_autocommit(m_save.connection.Handle())) {
        m_replay = true;
        return nullptr;
    }
    SaveStatements::Entry* entry = m_save.statements.Acquire(
        m_save.connection, metadataClass, kind.rows, countsRowIds ? RowsStatementCountingIds(rows, count) : RowsStatement(rows, count),
        code);
    if (entry && entry->parameterCount == count * rows.rowParameters) {
        entry->countsRowIds = countsRowIds;
        return entry;
    }
    // A table that takes no such statement (one without row ids, say): its rows go one at a time
    // for the rest of the save. A failure for want of memory, or one that ended the transaction,
    // is replayed instead.
    if (code == SQLITE_NOMEM || sqlite3_get_autocommit(m_save.connection.Handle())) {
        m_replay = true;
        return nullptr;
    }
    Decide(kind, metadataClass, 0);
    m_replay = Flush().Failed();
    return nullptr;
}

namespace {

// A pass with several rows a statement: writeAll(writer) gives writer every row in order, until
// a write fails or the writer asks for replay. replay says that the pass must be made again one
// row at a time; the New rows then have the row ids they had before it.
template <class WriteAll> Outcome WriteBatchedBy(SaveSession& save, RowScratch& scratch, bool& replay, WriteAll&& writeAll) {
    BatchedWrite writer(save, scratch);
    Outcome failure;
    try {
        failure = writeAll(writer);
        if (!failure.Failed() && !writer.Replay()) failure = writer.Finish();
        replay = writer.Replay();
    } catch (...) {
        // Thrown with rows read and not written: those are written before the throw when each
        // goes alone.
        if (!writer.Pending()) throw;
        replay = true;
    }
    if (!replay) return failure;
    writer.RestoreRowIds();
    return {};
}

// Whether the table's only key column is keyName, so that no two rows share a key: a delete of
// several keys then removes as many rows as keys exactly when each row's own delete would have
// removed one. A table made elsewhere may declare no key at all.
bool KeyIsUnique(Connection& connection, MetadataClass& metadataClass, std::u16string_view keyName) {
    Statement statement;
    if (connection.Prepare(statement,
                           u"select sum(pk > 0) = 1 and sum(pk = 1 and name = ?2 collate nocase) = 1 "
                           u"from pragma_table_info(?1)") != SQLITE_OK)
        return false;
    Platform::String table = metadataClass.Name();
    auto bytes = [](std::u16string_view text) { return static_cast<int>(text.size() * sizeof(char16_t)); };
    sqlite3_bind_text16(statement.get(), 1, table.view().data(), bytes(table.view()), SQLITE_TRANSIENT);
    sqlite3_bind_text16(statement.get(), 2, keyName.data(), bytes(keyName), SQLITE_TRANSIENT);
    return sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_int(statement.get(), 0) == 1;
}

// Whether the row ids of a several-row insert into metadataClass's table are the statement's
// count of rows ending with the last row id the engine reports, in row order: the column of
// key (the auto-increment member, which no row writes) is the table's INTEGER PRIMARY KEY
// AUTOINCREMENT, so that each row gets one more than the largest row id the table ever held (the
// engine fails with SQLITE_FULL rather than reuse one); and nothing inserts rows of the table in
// between: no trigger of the table (in the file or the connection's temporary schema), and,
// foreign keys being off, no action of another table's. A trigger created by another connection
// since the last save makes no statement fail, so no cache could learn of it: this is read
// once per save and class, in the save's transaction, which then holds the file against other
// writers until it ends. Any failure to tell answers false: the ids are returned instead.
bool RowIdsCounted(Connection& connection, MetadataClass& metadataClass, std::u16string_view key) {
    sqlite3* handle = connection.Handle();
    int foreignKeys = 1;
    if (sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreignKeys) != SQLITE_OK || foreignKeys != 0) return false;
    Platform::String name = metadataClass.Name();
    std::u16string_view table = name.view();
    if (table.empty() || table.find(u'\0') != std::u16string_view::npos || key.find(u'\0') != std::u16string_view::npos) return false;
    int autoIncrement = 0;
    std::string tableName = name.ToUtf8(), keyName = Platform::String(key).ToUtf8();
    if (sqlite3_table_column_metadata(handle, nullptr, tableName.c_str(), keyName.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      &autoIncrement) != SQLITE_OK ||
        !autoIncrement)
        return false;
    int code = SQLITE_OK;
    std::unique_ptr<KeptStatement> triggers = connection.TakeStatement(
        u"select exists (select 1 from sqlite_master where type = 'trigger' and tbl_name = ?1 collate nocase) or "
        u"exists (select 1 from sqlite_temp_master where type = 'trigger' and tbl_name = ?1 collate nocase)",
        code);
    if (!triggers) return false;
    sqlite3_stmt* statement = triggers->statement.get();
    bool none = sqlite3_bind_text16(statement, 1, table.data(), static_cast<int>(table.size() * sizeof(char16_t)), SQLITE_STATIC) ==
                    SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 0;
    connection.KeepStatement(std::move(triggers));
    return none;
}

void TakeValueBoxes(RowScratch& scratch, std::vector<Platform::com_ptr<Platform::abi::IInspectable>>& boxes) {
    for (Platform::com_ptr<Platform::abi::IInspectable>& box : scratch.boxes) boxes.push_back(std::move(box));
    scratch.boxes.clear();
}

}  // namespace

}  // namespace MorvaneData::Storage::impl
