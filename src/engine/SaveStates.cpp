/*
 * Writes one state to SQLite as an insert, an update or a delete. Each entry point resolves the
 * state's class, takes that class's statement text, gathers the state's values in order and hands
 * those to be bound to Run, which acquires the statement, binds, steps once and resets. Run
 * reports trouble through its failure argument, so callers test that and ignore the returned code.
 * Update and delete then read the connection's change count, which must happen before another
 * write on that connection replaces it.
 */
#include "engine/SaveStates.h"

#include <string>
#include <vector>

#include "Platform/Object.h"
#include "engine/Bind.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/Results.h"
#include "runtime/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

// The first call for a class and kind creates an empty entry and prepares text into it. Later
// calls find that entry and do not look at text, so a changed text takes effect only after
// Discard. A failed preparation leaves the empty entry behind; Run discards it.
sqlite3_stmt* SaveStatements::Acquire(Database& database, MetadataClass& metadataClass, Kind kind, const std::u16string& text,
                                      int& code) {
    Statement& statement = m_statements[{&metadataClass, kind}];
    if (statement.get()) {
        // Reset repeats the error of the previous step, if it had one, so its result is not taken
        // as this call's code. It also leaves bindings in place, hence the separate clearing.
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        code = SQLITE_OK;
        return statement.get();
    }
    code = statement.Prepare(database.Connection(), text.c_str());
    return code == SQLITE_OK ? statement.get() : nullptr;
}

// Erasing the entry finalizes its statement, so a pointer obtained from Acquire must not be used
// afterwards.
void SaveStatements::Discard(MetadataClass& metadataClass, Kind kind) { m_statements.erase({&metadataClass, kind}); }

namespace {

// One value of a state with what saving needs of its member.
struct Value {
    pabi::IInspectable* value;
    bool isPrimaryKey;
    bool isConcurrencyCheck;
};

MetadataClass& ClassOf(PersistentState& state) {
    return *ImplementationOf<MetadataClass>(Platform::CheckPointer(state.Metadata()));
}

// The state's values in order, kept alive while the write runs.
struct ValueList {
    std::vector<com_ptr<abi::IPersistentValue>> held;
    std::vector<Value> values;
};

// Without needMembers both flags stay false and no member is looked up. That is enough for an
// insert, which binds every value; update and delete choose by the flags and must pass true.
ValueList ValuesOf(PersistentState& state, bool needMembers) {
    ValueList list;
    ValueVector* vector = state.Values();
    uint32_t size = SizeOf(vector);
    list.held.reserve(size);
    list.values.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
        com_ptr<abi::IPersistentValue> item = ElementAt(vector, i);
        PersistentValue* value = ImplementationOf<PersistentValue>(Platform::CheckPointer(item.get()));
        Value entry{value->Value(), false, false};
        if (needMembers) {
            MetadataMember* member = ImplementationOf<MetadataMember>(Platform::CheckPointer(value->Member()));
            entry.isPrimaryKey = member->IsPrimaryKey();
            entry.isConcurrencyCheck = member->IsConcurrencyCheck();
        }
        list.values.push_back(entry);
        list.held.push_back(std::move(item));
    }
    return list;
}

// The version held by the state plus one, with 32-bit wrap-around: the largest positive
// value is followed by the smallest negative one.
int32_t NextVersion(pabi::IInspectable* value) {
    com_ptr<pabi::IPropertyValue> box;
    // A null or unboxed version throws instead of returning a failure. UpdateState calls this
    // while building its arguments, so nothing has been bound or stepped by then.
    if (!value || pabi::Failed(value->QueryInterface(pabi::IID_IPropertyValue, box.put_void())) || !box)
        Platform::ThrowHResult(pabi::E_NOINTERFACE, String(u"A concurrency-check value must be a boxed 32-bit integer."));
    int32_t version = 0;
    Platform::CheckHResult(box->GetInt32(&version));
    // Unsigned addition keeps the overflow defined: 2147483647 becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(version) + 1u);
}

// Binds values to parameters 1, 2, 3 ... in order. A failure ends the statement's use.
com_ptr<ResultInfo> BindAll(Database& database, sqlite3_stmt* statement, const std::vector<pabi::IInspectable*>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i)
        if (com_ptr<ResultInfo> failure = Bind(database, statement, static_cast<int>(i + 1), arguments[i])) return failure;
    return nullptr;
}

com_ptr<ResultInfo> StepFailure(Database& database, int code, const std::u16string& text) {
    return database.CreateErrorResult(code, text);
}

// With several key members the last one wins: keys 3 and 7 give the text of 7. With none, the
// result is a default String.
String KeyText(const ValueList& list) {
    pabi::IInspectable* key = nullptr;
    bool found = false;
    for (const Value& value : list.values)
        if (value.isPrimaryKey) {
            key = value.value;
            found = true;
        }
    String text;
    if (found) Platform::CheckHResult(pabi::PlatformGetObjectText(key, text.put()));
    return text;
}

// Builds the result for an update that did not change exactly one row. For a class named Order
// whose key text is 7, the source ends in: Type 'Order' id value '7'.
com_ptr<ResultInfo> Conflict(Database& database, MetadataClass& metadataClass, const ValueList& list) {
    std::u16string source(ResultText::RowNotFound);
    source += u" Type '";
    source += metadataClass.Name().view();
    source += u"' id value '";
    source += KeyText(list).view();
    source += u"'";
    auto message = static_cast<const char16_t*>(sqlite3_errmsg16(database.Connection()));
    return Failure(ResultCode::RowNotFound, source.c_str(), message);
}

// Prepares (or reuses), binds, steps once. Returns the step's code, or a failure in failure.
int Run(Database& database, MetadataClass& metadataClass, SaveStatements& statements, SaveStatements::Kind kind,
        const std::u16string& text, const std::vector<pabi::IInspectable*>& arguments, com_ptr<ResultInfo>& failure) {
    int code = SQLITE_OK;
    sqlite3_stmt* statement = statements.Acquire(database, metadataClass, kind, text, code);
    if (!statement) {
        failure = database.CreateErrorResult(code, text);
        statements.Discard(metadataClass, kind);
        return code;
    }
    if ((failure = BindAll(database, statement, arguments))) {
        statements.Discard(metadataClass, kind);
        return SQLITE_ERROR;
    }
    code = sqlite3_step(statement);
    // SQLITE_ROW counts as a failure too: a statement run here must finish in its first step.
    if (code != SQLITE_DONE) {
        // The message is the step's; read it before the statement goes.
        failure = StepFailure(database, code, text);
        statements.Discard(metadataClass, kind);
        return code;
    }
    // Done with it for this state, as a statement of its own would be once finalized: the
    // connection's message is no longer the step's "no more rows available". The counts of
    // changed rows and the last row id stay.
    sqlite3_reset(statement);
    return code;
}

}  // namespace

com_ptr<ResultInfo> InsertState(Database& database, PersistentState& state, SaveStatements& statements) {
    MetadataClass& metadataClass = ClassOf(state);
    const std::u16string& text = metadataClass.InsertStatement();
    ValueList list = ValuesOf(state, false);
    std::vector<pabi::IInspectable*> arguments;
    arguments.reserve(list.values.size());
    for (const Value& value : list.values) arguments.push_back(value.value);
    com_ptr<ResultInfo> failure;
    Run(database, metadataClass, statements, SaveStatements::Kind::Insert, text, arguments, failure);
    if (failure) return failure;
    // The row id is read only once the insert is known to have succeeded. It is 64 bits wide and
    // Id takes its low 32 bits, so row 4294967297 would give 1.
    if (metadataClass.HasAutoIncrementMember())
        state.Id(static_cast<int32_t>(static_cast<uint32_t>(sqlite3_last_insert_rowid(database.Connection()))));
    return Success();
}

com_ptr<ResultInfo> UpdateState(Database& database, PersistentState& state, SaveStatements& statements) {
    MetadataClass& metadataClass = ClassOf(state);
    const std::u16string& text = metadataClass.UpdateStatement();
    ValueList list = ValuesOf(state, true);
    // The assignments, with each version raised by one, then the conditions with the values held.
    std::vector<com_ptr<pabi::IInspectable>> versions;
    std::vector<pabi::IInspectable*> arguments;
    // Twice the count is the upper limit, reached when every value is a version, bound once raised
    // and once as held.
    arguments.reserve(list.values.size() * 2);
    // For key 5, name 'a' and version 3 the arguments become 'a', 4, 5, 3: parameters 1 and 2 are
    // assigned, 3 and 4 are compared. The update text must number its parameters in this order.
    for (const Value& value : list.values) {
        if (value.isPrimaryKey) continue;
        if (value.isConcurrencyCheck) {
            // The arguments are raw pointers, so versions owns the new boxes until Run returns.
            // Growth of the vector moves the references, not the boxes, and earlier pointers stay
            // valid.
            versions.push_back(Platform::box_value(NextVersion(value.value)).pointer());
            arguments.push_back(versions.back().get());
        } else {
            arguments.push_back(value.value);
        }
    }
    for (const Value& value : list.values)
        if (value.isPrimaryKey || value.isConcurrencyCheck) arguments.push_back(value.value);
    com_ptr<ResultInfo> failure;
    Run(database, metadataClass, statements, SaveStatements::Kind::Update, text, arguments, failure);
    if (failure) return failure;
    // A step that matches no row still succeeds, so only the count reveals that the key is gone or
    // the stored version differs, say 4 where the state holds 3.
    if (sqlite3_changes(database.Connection()) != 1) return Conflict(database, metadataClass, list);
    return Success();
}

com_ptr<ResultInfo> DeleteState(Database& database, PersistentState& state, SaveStatements& statements) {
    MetadataClass& metadataClass = ClassOf(state);
    const std::u16string& text = metadataClass.DeleteStatement();
    ValueList list = ValuesOf(state, true);
    std::vector<pabi::IInspectable*> arguments;
    // Only key values are bound; the version held by the state plays no part in a delete.
    for (const Value& value : list.values)
        if (value.isPrimaryKey) arguments.push_back(value.value);
    com_ptr<ResultInfo> failure;
    Run(database, metadataClass, statements, SaveStatements::Kind::Delete, text, arguments, failure);
    if (failure) return failure;
    if (sqlite3_changes(database.Connection()) != 1) {
        auto message = static_cast<const char16_t*>(sqlite3_errmsg16(database.Connection()));
        return Failure(ResultCode::AlreadyDeleted, ResultText::AlreadyDeleted, message);
    }
    return Success();
}

}  // namespace MorvaneData::Storage::impl
