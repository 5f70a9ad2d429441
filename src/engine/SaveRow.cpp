#include "engine/SaveRow.h"

#include "Platform/Object.h"
#include "Platform/abi_component.h"
#include "engine/Bind.h"
#include "engine/Statement.h"
#include "metadata/MetadataClass.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
using Kind = SaveStatements::Kind;

namespace {

// What names the row of an update that changed none: when found, the box of its last key value
// (null for SQL NULL), or for a key given as a cell, which has no box, that cell's argument.
struct ConflictKey {
    bool found = false;
    Platform::abi::IInspectable* box = nullptr;
    const SaveArgument* cell = nullptr;
};

ConflictKey KeyOf(std::span<const SaveArgument> values);
Outcome UpdateWithValues(SaveSession& save, MetadataClass& metadataClass, std::span<const SaveArgument> values, RowScratch& scratch);
Outcome UpdateCellRow(SaveSession& save, MetadataClass& metadataClass, const CellRow& row, RowScratch& scratch);
bool BindCellUpdate(sqlite3_stmt* statement, const CellRow& row, int parameterCount);
Outcome UpdateRow(SaveSession& save, MetadataClass& metadataClass, RowArguments arguments, const ConflictKey& key);
Outcome Conflict(Connection& connection, MetadataClass& metadataClass, const ConflictKey& key);
bool PreparesAgain(SaveSession& save, MetadataClass& metadataClass, const SaveStatements::Entry& entry, const std::u16string& text,
                   Outcome& failure);
void ForgetTableOnSchemaError(SchemaCache& schema, MetadataClass& metadataClass, int code);

}  // namespace

Outcome WriteState(SaveSession& save, PersistentState& state, RowScratch& scratch) {
    switch (static_cast<abi::PersistentStatus>(state.Status())) {
    case abi::PersistentStatus::New: return InsertState(save, state, scratch);
    case abi::PersistentStatus::Modified: return UpdateState(save, state, scratch);
    case abi::PersistentStatus::Deleted: return DeleteState(save, state, scratch);
    default: return {};  // Unchanged and every other status: nothing to write
    }
}

Outcome WriteCellRow(SaveSession& save, const CellRow& row, RowScratch& scratch) {
    MetadataClass& metadataClass = *row.run.metadataClass;
    switch (row.run.status) {
    case abi::PersistentStatus::New:
        if (Outcome refused = Refusal(metadataClass, abi::PersistentStatus::New); refused.Failed()) return refused;
        CellArguments(row, false, scratch.values);
        return InsertOne(save, metadataClass, RowIdTarget{nullptr, row.RowIdSlot()}, scratch.values);
    case abi::PersistentStatus::Modified:
        if (Outcome refused = Refusal(metadataClass, abi::PersistentStatus::Modified); refused.Failed()) return refused;
        return UpdateCellRow(save, metadataClass, row, scratch);
    default:  // Deleted: the runs were checked, and no other status comes here
        if (Outcome refused = Refusal(metadataClass, abi::PersistentStatus::Deleted); refused.Failed()) return refused;
        CellArguments(row, true, scratch.values);
        return DeleteOne(save, metadataClass, RowIdTarget{}, scratch.values);
    }
}

Outcome InsertState(SaveSession& save, PersistentState& state, RowScratch& scratch) {
    MetadataClass& metadataClass = save.statements.ClassOf(state);
    if (Outcome refused = Refusal(metadataClass, abi::PersistentStatus::New); refused.Failed()) return refused;
    ReadInsertValues(state, scratch);
    return InsertOne(save, metadataClass, RowIdTarget{&state}, scratch.values);
}

// The statement this save prepared for the class binds the values as they are read
// (UpdateBinding); the first state of a class, and a state that binding gives up on, is read
// first and then bound. Both are stepped, and meet a conflict, alike.
Outcome UpdateState(SaveSession& save, PersistentState& state, RowScratch& scratch) {
    MetadataClass& metadataClass = save.statements.ClassOf(state);
    if (Outcome refused = Refusal(metadataClass, abi::PersistentStatus::Modified); refused.Failed()) return refused;
    if (SaveStatements::Entry* prepared = save.statements.Find(metadataClass, Kind::Update)) {
        UpdateBinding binding(prepared->get(), scratch);
        if (binding.BindState(state, prepared->parameterCount)) {
            ValuesRead(state);
            return UpdateRow(save, metadataClass, RowArguments{{}, prepared}, ConflictKey{binding.HasKey(), binding.Key(), nullptr});
        }
    }
    ReadValues(state, ValuesNeeded::WithMembers, scratch);
    ValuesRead(state);
    return UpdateWithValues(save, metadataClass, scratch.values, scratch);
}

Outcome DeleteState(SaveSession& save, PersistentState& state, RowScratch& scratch) {
    MetadataClass& metadataClass = save.statements.ClassOf(state);
    if (Outcome refused = Refusal(metadataClass, abi::PersistentStatus::Deleted); refused.Failed()) return refused;
    ReadDeleteKeys(state, scratch);
    return DeleteOne(save, metadataClass, RowIdTarget{}, scratch.values);
}

void ReadInsertValues(PersistentState& state, RowScratch& scratch) {
    ReadValues(state, ValuesNeeded::Values, scratch);
    ValuesRead(state);
}

void ReadDeleteKeys(PersistentState& state, RowScratch& scratch) {
    ReadValues(state, ValuesNeeded::Keys, scratch);
    ValuesRead(state);
}

Outcome InsertOne(SaveSession& save, MetadataClass& metadataClass, RowIdTarget target, std::span<const SaveArgument> values) {
    Outcome failure;
    SaveStatements::Entry* entry = Execute(save, metadataClass, Kind::Insert, metadataClass.InsertStatement(), RowArguments{values},
                                           failure);
    if (!entry) return failure;
    if (entry->hasAutoIncrement) target.Set(sqlite3_last_insert_rowid(save.connection.Handle()));
    return {};
}

Outcome DeleteOne(SaveSession& save, MetadataClass& metadataClass, RowIdTarget, std::span<const SaveArgument> keys) {
    Outcome failure;
    if (!Execute(save, metadataClass, Kind::Delete, metadataClass.DeleteStatement(), RowArguments{keys}, failure)) return failure;
    if (sqlite3_changes(save.connection.Handle()) != 1) return Outcome::AlreadyDeleted(save.connection.Handle());
    return {};
}

SaveStatements::Entry* Execute(SaveSession& save, MetadataClass& metadataClass, Kind kind, const std::u16string& text,
                               RowArguments arguments, Outcome& failure) {
    SaveStatements::Entry* entry = arguments.boundTo;
    if (!entry) {
        int code = SQLITE_OK;
        entry = save.statements.Acquire(save.connection, metadataClass, kind, text, code);
        if (!entry) {
            failure = save.connection.Error(code, text);
            ForgetTableOnSchemaError(save.schema, metadataClass, code);
            return nullptr;
        }
        try {
            failure = BindAll(save.connection, *entry, arguments.values);
        } catch (...) {
            if (!PreparesAgain(save, metadataClass, *entry, text, failure)) throw;
        }
        if (failure.Failed()) {
            PreparesAgain(save, metadataClass, *entry, text, failure);
            save.statements.Discard(metadataClass, kind);
            return nullptr;
        }
    }
    int code = Step(*entry);
    if (code != SQLITE_DONE) {
        // The message is the step's; read it before the statement goes.
        failure = save.connection.Error(code, text);
        save.statements.Discard(metadataClass, kind);
        ForgetTableOnSchemaError(save.schema, metadataClass, code);
        return nullptr;
    }
    // Done with it for this row, as a statement of its own would be once finalized: the
    // connection's message is no longer the step's. The counts of changed rows and the last row
    // id stay.
    sqlite3_reset(entry->get());
    return entry;
}

Outcome BindAll(Connection& connection, SaveStatements::Entry& entry, std::span<const SaveArgument> arguments) {
    sqlite3_stmt* statement = entry.get();
    // Parameters no argument reaches read as NULL, as on a fresh statement.
    if (static_cast<int>(arguments.size()) < entry.parameterCount) sqlite3_clear_bindings(statement);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const SaveArgument& argument = arguments[i];
        int index = static_cast<int>(i + 1);
        Outcome failure;
        if (!argument.text.empty()) failure = BindBorrowedText(connection, statement, index, argument.text);
        else if (argument.read) failure = Bind(connection, statement, index, argument.payload, argument.value);
        else failure = Bind(connection, statement, index, argument.value);
        if (failure.Failed()) return failure;
    }
    return {};
}

Outcome Refusal(MetadataClass& metadataClass, abi::PersistentStatus status) {
    const bool isNew = status == abi::PersistentStatus::New, isModified = status == abi::PersistentStatus::Modified;
    const ColumnClash& clash = isNew ? metadataClass.InsertClash() : isModified ? metadataClass.UpdateClash() : metadataClass.DeleteClash();
    if (clash.found) return Clashing(metadataClass, clash);
    std::u16string_view lack = isNew ? metadataClass.InsertLack() : isModified ? metadataClass.UpdateLack() : metadataClass.DeleteLack();
    if (!lack.empty()) return Outcome::CannotSave(metadataClass.Name(), isNew ? u"New" : isModified ? u"Modified" : u"Deleted", lack);
    return {};
}

Outcome Clashing(MetadataClass& metadataClass, const ColumnClash& clash) {
    return Outcome::SharedColumn(u"save", metadataClass.Name(), clash.first, clash.second);
}

namespace {

// Updates one row of metadataClass from its values as read (each with its member's flags).
Outcome UpdateWithValues(SaveSession& save, MetadataClass& metadataClass, std::span<const SaveArgument> values, RowScratch& scratch) {
    UpdateArguments(values, scratch.arguments);
    return UpdateRow(save, metadataClass, RowArguments{scratch.arguments}, KeyOf(values));
}

// The statement this save prepared for the class binds the row's cells as they stand, in the
// order UpdateArguments gives their arguments; the first row of a class, and a row that binding
// gives up on, is read into arguments and bound from them. Both are stepped, and meet a
// conflict, alike.
Outcome UpdateCellRow(SaveSession& save, MetadataClass& metadataClass, const CellRow& row, RowScratch& scratch) {
    if (SaveStatements::Entry* prepared = save.statements.Find(metadataClass, Kind::Update)) {
        if (BindCellUpdate(prepared->get(), row, prepared->parameterCount)) {
            // Only a conflict reads the key again.
            Outcome failure;
            if (!Execute(save, metadataClass, Kind::Update, metadataClass.UpdateStatement(), RowArguments{{}, prepared}, failure))
                return failure;
            if (sqlite3_changes(save.connection.Handle()) == 1) return {};
            CellArguments(row, true, scratch.values);
            return Conflict(save.connection, metadataClass, KeyOf(scratch.values));
        }
    }
    CellArguments(row, false, scratch.values);
    return UpdateWithValues(save, metadataClass, scratch.values, scratch);
}

// Binds the cells of row as UpdateArguments orders them (its run's update parameters: the
// assignments, each version raised by one, then the key and version conditions) to statement,
// which has parameterCount parameters. False, giving up, for a version that is not a 32-bit
// integer, a cell the engine refuses or another number of arguments than of parameters: the
// general path meets each outcome then as its own.
bool BindCellUpdate(sqlite3_stmt* statement, const CellRow& row, int parameterCount) {
    if (row.updateParameters.size() != static_cast<size_t>(parameterCount)) return false;
    const abi::StateCell* cells = row.Cells();
    int index = 0;
    for (const UpdateParameter& parameter : row.updateParameters) {
        const abi::StateCell& cell = cells[parameter.cell];
        int code = SQLITE_OK;
        if (!parameter.raisedVersion) code = BindCell(statement, ++index, cell);
        else if (cell.kind != abi::CellKind::Int32) return false;
        else code = sqlite3_bind_int64(statement, ++index, static_cast<int32_t>(static_cast<uint32_t>(cell.int32) + 1u));
        if (code != SQLITE_OK) return false;
    }
    return true;
}

// Runs the update of one row; one that changed no row is a conflict, named by key.
Outcome UpdateRow(SaveSession& save, MetadataClass& metadataClass, RowArguments arguments, const ConflictKey& key) {
    Outcome failure;
    if (!Execute(save, metadataClass, Kind::Update, metadataClass.UpdateStatement(), arguments, failure)) return failure;
    if (sqlite3_changes(save.connection.Handle()) != 1) return Conflict(save.connection, metadataClass, key);
    return {};
}

ConflictKey KeyOf(std::span<const SaveArgument> values) {
    const SaveArgument* key = nullptr;
    for (const SaveArgument& value : values)
        if (value.isPrimaryKey) key = &value;
    if (!key) return {};
    if (key->read && !key->value) return {true, nullptr, key};
    return {true, key->value, nullptr};
}

// An update that changed no row, named by its class and by the text of its key.
Outcome Conflict(Connection& connection, MetadataClass& metadataClass, const ConflictKey& key) {
    String keyText;
    if (key.found) {
        // A key given as a cell has no box: one is made for its text.
        com_ptr<Platform::abi::IInspectable> boxed;
        Platform::abi::IInspectable* box = key.box;
        if (key.cell) {
            String text(key.cell->text);
            Platform::abi::BoxPayload payload = key.cell->payload;
            if (payload.type == Platform::abi::TypeCode::String) payload.string = text.get();
            Platform::CheckHResult(Platform::abi::PlatformCreateBox(&payload, Platform::impl::CurrentModule(), boxed.put()));
            box = boxed.get();
        }
        Platform::CheckHResult(Platform::abi::PlatformGetObjectText(box, keyText.put()));
    }
    return Outcome::RowNotFound(connection.Handle(), metadataClass.Name(), keyText);
}

// A statement kept from an earlier save was not prepared for this row, as it would be were it
// not kept: when binding it fails, its text is prepared once more, so that a text that no
// longer prepares (its table dropped meanwhile) fails as that prepare would have, before any
// binding. True when it did, with that failure.
bool PreparesAgain(SaveSession& save, MetadataClass& metadataClass, const SaveStatements::Entry& entry, const std::u16string& text,
                   Outcome& failure) {
    if (!entry.kept->reused) return false;
    Statement trial;
    int code = save.connection.Prepare(trial, text.c_str());
    if (code == SQLITE_OK) return false;
    failure = save.connection.Error(code, text);
    ForgetTableOnSchemaError(save.schema, metadataClass, code);
    return true;
}

// The statements built from a class fail with SQLITE_ERROR when the file lacks its table or a
// column the schema cache promised (another connection dropped or replaced them): the cache's
// entry goes, so that the next operation reads the table again and, with AutoUpdateSchema, makes
// what is missing. The failure itself is still this operation's result.
void ForgetTableOnSchemaError(SchemaCache& schema, MetadataClass& metadataClass, int code) {
    if (code == SQLITE_ERROR) ForgetTable(schema, metadataClass);
}

}  // namespace

}  // namespace MorvaneData::Storage::impl
