#include "engine/Save.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "Platform/Object.h"
#include "Platform/abi_component.h"
#include "engine/Bind.h"
#include "engine/Statement.h"
#include "metadata/MetadataClass.h"
#include "records/CellPayload.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/Results.h"
#include "base/Prefetch.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

namespace {

// One value of a state as a statement's argument, with what saving needs of its member: the
// value bound as Bind binds it, or (read) a payload bound as it stands, one read off a platform
// box or a version raised by one. The box is held beside it (see SaveStatements::boxes), so
// that the application replacing the state's value meanwhile cannot free it under the save.
struct SaveArgument {
    Platform::abi::IInspectable* value = nullptr;
    bool read = false;
    bool isPrimaryKey = false;
    bool isConcurrencyCheck = false;
    Platform::abi::BoxPayload payload{};
    std::u16string_view text;  // a text cell's characters, bound as they stand (its payload has no string)
};

SaveArgument VersionArgument(int32_t version) {
    SaveArgument argument;
    argument.read = true;
    argument.payload.type = Platform::abi::TypeCode::Int32;
    argument.payload.int32 = version;
    return argument;
}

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

// Within one save, the statement of each kind and class is taken once from the connection's
// kept statements (or prepared) and reset for each further state; a save that ends well gives
// them back to the connection for the next one, any other way out finalizes them. Codes,
// sources, messages, Id and what is written are exactly those of preparing a statement per
// state: bindings are cleared whenever a state binds fewer parameters than the statement has
// (those then read as NULL, as on a fresh statement), a statement is reset right after its
// step so that the connection's message is no longer the step's, and a statement whose state
// failed is finalized.
class SaveStatements {
public:
    enum class Kind { Insert, Update, Delete, InsertRows, DeleteRows };

    struct Entry {
        std::unique_ptr<KeptStatement> kept;
        int parameterCount = 0;
        bool hasAutoIncrement = false;

        sqlite3_stmt* get() const noexcept { return kept->statement.get(); }
    };

    SaveStatements() = default;
    SaveStatements(const SaveStatements&) = delete;
    SaveStatements& operator=(const SaveStatements&) = delete;
    ~SaveStatements();

    // The prepared statement of kind for metadataClass, ready for binding; or null with the
    // engine's code in code.
    Entry* Acquire(Connection& connection, MetadataClass& metadataClass, Kind kind, const std::u16string& text, int& code);
    // The statement of kind for metadataClass when it is prepared already, else null.
    Entry* Find(const MetadataClass& metadataClass, Kind kind) noexcept;
    // Ends the use of a statement whose state failed: it is finalized now.
    void Discard(MetadataClass& metadataClass, Kind kind);
    // Finalizes every statement.
    void FinalizeAll() noexcept;
    // Gives every statement back to connection, which keeps it for the next save.
    void KeepAll(Connection& connection) noexcept;

    // The class of state, which the save holds from then on, so that a run of states of one
    // class takes no reference per state. Fails as the class fails to be ours: E_POINTER for
    // none, E_INVALIDARG for another implementation's.
    MetadataClass& ClassOf(const PersistentState& state);
    // The class ClassOf gave last.
    const com_ptr<abi::IMetadataClass>& HeldClass() const noexcept { return m_class; }

    // Buffers reused from state to state.
    std::vector<abi::IPersistentValue*> heldValues;                     // references, released after each state
    std::vector<Platform::com_ptr<Platform::abi::IInspectable>> boxes;  // of the state's values, held until written
    std::vector<SaveArgument> values;                                   // a state's values, as read
    std::vector<SaveArgument> arguments;                                // an update's, from its values (or its conditions)

private:
    struct Slot {
        const MetadataClass* metadataClass;
        Kind kind;
        std::unique_ptr<Entry> entry;
    };
    std::vector<Slot> m_slots;  // a save touches few classes: a short list beats a map
    com_ptr<abi::IMetadataClass> m_class;
    MetadataClass* m_classImplementation = nullptr;
};

MetadataClass& SaveStatements::ClassOf(const PersistentState& state) {
    if (!m_class || !state.HasMetadata(m_class.get())) {
        com_ptr<abi::IMetadataClass> held = state.Metadata();
        MetadataClass* implementation = ImplementationOf<MetadataClass>(Platform::CheckPointer(held.get()));
        m_class = std::move(held);
        m_classImplementation = implementation;
    }
    return *m_classImplementation;
}

SaveStatements::~SaveStatements() { FinalizeAll(); }

void SaveStatements::FinalizeAll() noexcept { m_slots.clear(); }

void SaveStatements::KeepAll(Connection& connection) noexcept {
    for (Slot& slot : m_slots) connection.KeepStatement(std::move(slot.entry->kept));
    m_slots.clear();
}

SaveStatements::Entry* SaveStatements::Find(const MetadataClass& metadataClass, Kind kind) noexcept {
    for (Slot& slot : m_slots)
        if (slot.metadataClass == &metadataClass && slot.kind == kind) return slot.entry.get();
    return nullptr;
}

SaveStatements::Entry* SaveStatements::Acquire(Connection& connection, MetadataClass& metadataClass, Kind kind, const std::u16string& text,
                                               int& code) {
    if (Entry* found = Find(metadataClass, kind)) {
        code = SQLITE_OK;
        return found;
    }
    auto entry = std::make_unique<Entry>();
    entry->kept = connection.TakeStatement(text, code);
    if (!entry->kept) return nullptr;
    entry->parameterCount = sqlite3_bind_parameter_count(entry->get());
    if (kind == Kind::Insert) entry->hasAutoIncrement = metadataClass.HasAutoIncrementMember();
    m_slots.push_back({&metadataClass, kind, std::move(entry)});
    return m_slots.back().entry.get();
}

void SaveStatements::Discard(MetadataClass& metadataClass, Kind kind) {
    for (auto slot = m_slots.begin(); slot != m_slots.end(); ++slot)
        if (slot->metadataClass == &metadataClass && slot->kind == kind) {
            m_slots.erase(slot);
            return;
        }
}

void ValuesRead(PersistentState& state) {
    if (auto hook = TEST_valuesRead.load(std::memory_order_relaxed)) hook(state);
}

// The references GetMany handed out for one state's values, released when the write ends.
class HeldValues {
public:
    explicit HeldValues(std::vector<abi::IPersistentValue*>& held) : m_held(held) {}
    ~HeldValues() {
        for (abi::IPersistentValue* value : m_held)
            if (value) value->Release();
        m_held.clear();
    }

private:
    std::vector<abi::IPersistentValue*>& m_held;
};

// What a save reads of a state's values: each value (an insert), each value with its member's
// flags (an update), or the values of key members only (a delete).
enum class ValuesNeeded { Values, WithMembers, Keys };

// The state's values read in one visit of a vector the platform made, under its lock, with no
// reference taken on the values. Under that lock no code but ours may run, so the visit reads
// only values and members of the component's own and boxes of the platform's, each box taken
// with a reference of the save's own and its payload read; anything else (a null, a foreign
// object, a vector made elsewhere) gives up, for the values to be read one by one, and fail
// as they fail there.
struct ValuesVisit {
    SaveStatements& statements;
    ValuesNeeded needed;
    std::exception_ptr failure;

    static pabi::HRESULT Visit(void* context, pabi::IInspectable* const* elements, uint32_t count) noexcept {
        auto& visit = *static_cast<ValuesVisit*>(context);
        try {
            switch (visit.needed) {
            case ValuesNeeded::Values: return visit.TakeAll<ValuesNeeded::Values>(elements, count);
            case ValuesNeeded::WithMembers: return visit.TakeAll<ValuesNeeded::WithMembers>(elements, count);
            case ValuesNeeded::Keys: return visit.TakeAll<ValuesNeeded::Keys>(elements, count);
            }
            return pabi::S_FALSE;
        } catch (...) {
            visit.failure = std::current_exception();
            return pabi::E_FAIL;
        }
    }

    // Each kind of read in a loop of its own.
    template <ValuesNeeded Needed> pabi::HRESULT TakeAll(pabi::IInspectable* const* elements, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            if (!Take<Needed>(elements[i])) return pabi::S_FALSE;
        return pabi::S_OK;
    }

    template <ValuesNeeded Needed> bool Take(pabi::IInspectable* element) {
        auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(element));
        if (!value) return false;
        bool known = true, wanted = true, isPrimaryKey = false, isConcurrencyCheck = false;
        pabi::IInspectable* taken = nullptr;
        pabi::BoxPayload payload;
        value->Peek([&](abi::IMetadataMember* m, pabi::IInspectable* box) {
            if constexpr (Needed != ValuesNeeded::Values) {
                MetadataMember* member = KnownImplementationOf<MetadataMember>(m);
                known = member != nullptr;
                if (!known) return;
                isPrimaryKey = member->IsPrimaryKey();
                if constexpr (Needed == ValuesNeeded::Keys) wanted = isPrimaryKey;
                else isConcurrencyCheck = member->IsConcurrencyCheck();
            }
            if (!wanted || !box) return;
            known = pabi::PlatformReadBox(box, &payload) == pabi::S_OK;
            if (!known) return;
            taken = box;
            box->AddRef();  // a box of the platform's: its AddRef runs no other code
        });
        // Held from here on, outside the value's lock (a push may throw).
        if (taken) statements.boxes.push_back(com_ptr<pabi::IInspectable>::attach(taken));
        if (!known || !wanted) return known;
        SaveArgument& entry = statements.values.emplace_back();
        entry.value = taken;
        entry.isPrimaryKey = isPrimaryKey;
        entry.isConcurrencyCheck = isConcurrencyCheck;
        if (taken) {
            entry.read = true;
            entry.payload = payload;
        }
        return true;
    }
};

// The values as above, one by one: GetMany, then each value's box and member by their getters.
void ReadEachValue(ValueVector* vector, ValuesNeeded needed, SaveStatements& statements) {
    HeldValues held(statements.heldValues);
    // One call fetches the values of any ordinary class; only a longer list asks for its size.
    constexpr uint32_t kUsual = 16;
    uint32_t actual = 0;
    statements.heldValues.assign(kUsual, nullptr);
    if (vector) Platform::CheckHResult(vector->GetMany(0, kUsual, statements.heldValues.data(), &actual));
    if (actual == kUsual) {
        uint32_t size = SizeOf(vector);
        statements.heldValues.resize(std::max(size, kUsual), nullptr);
        uint32_t more = 0;
        if (size > kUsual) Platform::CheckHResult(vector->GetMany(kUsual, size - kUsual, statements.heldValues.data() + kUsual, &more));
        actual += more;
    }
    statements.heldValues.resize(actual);
    for (abi::IPersistentValue* item : statements.heldValues) {
        PersistentValue* value = ImplementationOf<PersistentValue>(Platform::CheckPointer(item));
        SaveArgument entry;
        com_ptr<pabi::IInspectable> box = value->Value();
        entry.value = box.get();
        if (needed != ValuesNeeded::Values) {
            com_ptr<abi::IMetadataMember> held = value->Member();
            MetadataMember& member = *ImplementationOf<MetadataMember>(Platform::CheckPointer(held.get()));
            entry.isPrimaryKey = member.IsPrimaryKey();
            entry.isConcurrencyCheck = member.IsConcurrencyCheck();
        }
        if (needed != ValuesNeeded::Keys || entry.isPrimaryKey) {
            statements.values.push_back(entry);
            statements.boxes.push_back(std::move(box));
        }
    }
}

// The state's values in order, into statements.values, their boxes held in statements.boxes.
void ReadValues(PersistentState& state, ValuesNeeded needed, SaveStatements& statements) {
    statements.values.clear();
    statements.boxes.clear();
    ValuesVisit visit{statements, needed, nullptr};
    pabi::HRESULT hr = pabi::S_FALSE;
    state.PeekValues([&](ValueVector* vector) {
        if (vector) hr = pabi::PlatformVisitVector(reinterpret_cast<pabi::IInspectable*>(vector), &ValuesVisit::Visit, &visit);
    });
    if (visit.failure) std::rethrow_exception(visit.failure);
    if (hr == pabi::S_OK) return;
    statements.values.clear();
    statements.boxes.clear();
    ReadEachValue(state.Values().get(), needed, statements);
}

void ReadKeys(PersistentState& state, SaveStatements& statements) { ReadValues(state, ValuesNeeded::Keys, statements); }

[[noreturn]] void ThrowNotAVersion() {
    Platform::ThrowHResult(pabi::E_NOINTERFACE, String(u"A concurrency-check value must be a boxed 32-bit integer."));
}

// The version held by the state plus one, with 32-bit wrap-around: the largest positive
// value is followed by the smallest negative one.
int32_t RaisedVersion(int32_t version) { return static_cast<int32_t>(static_cast<uint32_t>(version) + 1u); }

int32_t NextVersion(pabi::IInspectable* value) {
    pabi::BoxPayload payload;
    if (pabi::PlatformReadBox(value, &payload) == pabi::S_OK) {
        if (payload.type != pabi::TypeCode::Int32) ThrowNotAVersion();
        return RaisedVersion(payload.int32);
    }
    com_ptr<pabi::IPropertyValue> box;
    if (!value || pabi::Failed(value->QueryInterface(pabi::IID_IPropertyValue, box.put_void())) || !box) ThrowNotAVersion();
    int32_t version = 0;
    Platform::CheckHResult(box->GetInt32(&version));
    return RaisedVersion(version);
}

// The same for a value as read: a platform box's payload is read already.
int32_t NextVersion(const SaveArgument& value) {
    if (!value.read) return NextVersion(value.value);
    if (value.payload.type != pabi::TypeCode::Int32) ThrowNotAVersion();
    return RaisedVersion(value.payload.int32);
}

// Binds arguments to parameters 1, 2, 3 ... in order. A failure ends the statement's use.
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

// An update that changed no row, named by its class and by the text of key, the box of its last
// key value (null for SQL NULL; none when found is false, for a state with no key value).
Outcome Conflict(Connection& connection, MetadataClass& metadataClass, bool found, pabi::IInspectable* key) {
    String keyText;
    if (found) Platform::CheckHResult(pabi::PlatformGetObjectText(key, keyText.put()));
    return Outcome::RowNotFound(connection.Handle(), metadataClass.Name(), keyText);
}

Outcome Conflict(Connection& connection, MetadataClass& metadataClass, std::span<const SaveArgument> values) {
    const SaveArgument* key = nullptr;
    for (const SaveArgument& value : values)
        if (value.isPrimaryKey) key = &value;
    if (!key) return Conflict(connection, metadataClass, false, nullptr);
    // A key given as a cell has no box: one is made for its text.
    com_ptr<pabi::IInspectable> boxed;
    if (key->read && !key->value) {
        String text(key->text);
        pabi::BoxPayload payload = key->payload;
        if (payload.type == pabi::TypeCode::String) payload.string = text.get();
        Platform::CheckHResult(pabi::PlatformCreateBox(&payload, Platform::impl::CurrentModule(), boxed.put()));
    }
    return Conflict(connection, metadataClass, true, key->value ? key->value : boxed.get());
}

// The refusal of a state whose class lacks what its statement needs (lack not empty), before
// anything is prepared.
Outcome Lacking(MetadataClass& metadataClass, std::u16string_view status, std::u16string_view lack) {
    return Outcome::CannotSave(metadataClass.Name(), status, lack);
}

// The statements built from a class fail with SQLITE_ERROR when the file lacks its table or a
// column the schema cache promised (another connection dropped or replaced them): the cache's
// entry goes, so that the next operation reads the table again and, with AutoUpdateSchema,
// makes what is missing. The failure itself is still this operation's result.
void ForgetTableOnSchemaError(SchemaCache& schema, MetadataClass& metadataClass, int code) {
    if (code == SQLITE_ERROR) ForgetTable(schema, metadataClass);
}

// A statement kept from an earlier save was not prepared for this state, as it would be were it
// not kept: when binding it fails, its text is prepared once more, so that a text that no
// longer prepares (its table dropped meanwhile) fails as that prepare would have, before any
// binding. True when it did, with that failure.
bool PreparesAgain(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, const SaveStatements::Entry& entry,
                   const std::u16string& text, Outcome& failure) {
    if (!entry.kept->reused) return false;
    Statement trial;
    int code = connection.Prepare(trial, text.c_str());
    if (code == SQLITE_OK) return false;
    failure = connection.Error(code, text);
    ForgetTableOnSchemaError(schema, metadataClass, code);
    return true;
}

// Steps entry, the statement of kind, bound for one state, once. False with the failure, the
// statement then gone.
bool Step(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, SaveStatements& statements, SaveStatements::Kind kind,
          const std::u16string& text, SaveStatements::Entry& entry, Outcome& failure) {
    entry.kept->reused = false;
    int code = sqlite3_step(entry.get());
    if (code != SQLITE_DONE) {
        // The message is the step's; read it before the statement goes.
        failure = connection.Error(code, text);
        statements.Discard(metadataClass, kind);
        ForgetTableOnSchemaError(schema, metadataClass, code);
        return false;
    }
    // Done with it for this state, as a statement of its own would be once finalized: the
    // connection's message is no longer the step's. The counts of changed rows and the last
    // row id stay.
    sqlite3_reset(entry.get());
    return true;
}

// Prepares (or reuses), binds, steps once. Returns the entry used, or null with the failure.
SaveStatements::Entry* Run(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, SaveStatements& statements,
                           SaveStatements::Kind kind, const std::u16string& text, std::span<const SaveArgument> arguments,
                           Outcome& failure) {
    int code = SQLITE_OK;
    SaveStatements::Entry* entry = statements.Acquire(connection, metadataClass, kind, text, code);
    if (!entry) {
        failure = connection.Error(code, text);
        ForgetTableOnSchemaError(schema, metadataClass, code);
        return nullptr;
    }
    try {
        failure = BindAll(connection, *entry, arguments);
    } catch (...) {
        if (!PreparesAgain(connection, schema, metadataClass, *entry, text, failure)) throw;
    }
    if (failure.Failed()) {
        PreparesAgain(connection, schema, metadataClass, *entry, text, failure);
        statements.Discard(metadataClass, kind);
        return nullptr;
    }
    return Step(connection, schema, metadataClass, statements, kind, text, *entry, failure) ? entry : nullptr;
}

// The values of a New state, read once, as the arguments of its insert (in statements.values).
void ReadInsertValues(PersistentState& state, SaveStatements& statements) {
    ReadValues(state, ValuesNeeded::Values, statements);
    ValuesRead(state);
}

// Inserts one state whose values were read, and gives it its row id.
Outcome InsertOne(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, RowIdTarget target, SaveStatements& statements,
                  std::span<const SaveArgument> arguments) {
    Outcome failure;
    SaveStatements::Entry* entry = Run(connection, schema, metadataClass, statements, SaveStatements::Kind::Insert,
                                       metadataClass.InsertStatement(), arguments, failure);
    if (!entry) return failure;
    if (entry->hasAutoIncrement) target.Set(sqlite3_last_insert_rowid(connection.Handle()));
    return {};
}

Outcome InsertState(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    MetadataClass& metadataClass = statements.ClassOf(state);
    if (std::u16string_view lack = metadataClass.InsertLack(); !lack.empty()) return Lacking(metadataClass, u"New", lack);
    ReadInsertValues(state, statements);
    return InsertOne(connection, schema, metadataClass, RowIdTarget{&state}, statements, statements.values);
}

// An update whose statement this save has prepared already binds each value as it reads it, in
// one visit as ValuesVisit reads: each assignment as it comes (a version raised by one), then the
// conditions (the key and version values, in order), kept until every value is read. A number
// is bound with no reference to its box; a text's or bytes' box and the key's (for a conflict's
// message) are held as every save holds what it binds. Whatever the update of a newly prepared
// statement treats otherwise gives up: a value, member or box not of the component's or the
// platform's own, a version that is null or not a 32-bit integer, a value the engine refuses,
// fewer or more values than the statement has parameters. The state is then read and bound again
// as such an update reads it and meets the same outcome; what was bound meanwhile is bound again
// or cleared, and a statement left with a binding of a box no longer held is never stepped (a
// throw there ends the save, whose statements are then finalized).
struct UpdateBinding {
    sqlite3_stmt* statement;
    SaveStatements& statements;
    int assigned = 0;                   // parameters bound so far, all assignments
    bool hasKey = false;                // a key value was met; the last one's box:
    pabi::IInspectable* key = nullptr;  // held in statements.boxes, or null for SQL NULL

    static pabi::HRESULT Visit(void* context, pabi::IInspectable* const* elements, uint32_t count) noexcept {
        auto& binding = *static_cast<UpdateBinding*>(context);
        try {
            for (uint32_t i = 0; i < count; ++i)
                if (!binding.Take(elements[i])) return pabi::S_FALSE;
            return pabi::S_OK;
        } catch (...) {
            return pabi::S_FALSE;  // for want of memory: the reading one by one meets it again
        }
    }

    bool Take(pabi::IInspectable* element) {
        auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(element));
        if (!value) return false;
        bool usable = true, isPrimaryKey = false, isConcurrencyCheck = false;
        pabi::IInspectable* taken = nullptr;
        SaveArgument argument;  // a null value: SQL NULL
        value->Peek([&](abi::IMetadataMember* m, pabi::IInspectable* box) {
            MetadataMember* member = KnownImplementationOf<MetadataMember>(m);
            argument.read = box != nullptr;
            usable = member != nullptr && (!box || pabi::PlatformReadBox(box, &argument.payload) == pabi::S_OK);
            if (!usable) return;
            isPrimaryKey = member->IsPrimaryKey();
            isConcurrencyCheck = member->IsConcurrencyCheck();
            pabi::TypeCode type = argument.payload.type;
            if (box && (isPrimaryKey || type == pabi::TypeCode::String || type == pabi::TypeCode::UInt8Array)) {
                taken = box;
                box->AddRef();  // a box of the platform's: its AddRef runs no other code
            }
        });
        // Held from here on, outside the value's lock (a push may throw).
        if (taken) statements.boxes.push_back(com_ptr<pabi::IInspectable>::attach(taken));
        if (!usable) return false;
        if (isPrimaryKey) {
            hasKey = true;
            key = taken;
        }
        if (isPrimaryKey || isConcurrencyCheck) statements.arguments.push_back(argument);
        if (isPrimaryKey) return true;
        if (isConcurrencyCheck) {
            if (!argument.read || argument.payload.type != pabi::TypeCode::Int32) return false;
            argument = VersionArgument(NextVersion(argument));
        }
        return Bind(++assigned, argument);
    }

    // The conditions after the assignments, once every value is read: true when the state's
    // values fill the statement's parameters exactly and bind.
    bool BindConditions(int parameterCount) {
        if (assigned + static_cast<int>(statements.arguments.size()) != parameterCount) return false;
        for (const SaveArgument& condition : statements.arguments)
            if (!Bind(++assigned, condition)) return false;
        return true;
    }

    // A payload as read (a box's, which the engine may refuse), or SQL NULL.
    bool Bind(int index, const SaveArgument& argument) {
        int code = argument.read ? BindReadPayload(statement, index, argument.payload) : sqlite3_bind_null(statement, index);
        return code == SQLITE_OK;
    }
};

// Binds state's values to entry, the update statement this save prepared for its class, as
// UpdateBinding does. False when it gave up.
bool BindUpdate(PersistentState& state, SaveStatements::Entry& entry, SaveStatements& statements, UpdateBinding& binding) {
    statements.boxes.clear();
    statements.arguments.clear();
    bool visited = false;
    state.PeekValues([&](ValueVector* vector) {
        visited = vector &&
                  pabi::PlatformVisitVector(reinterpret_cast<pabi::IInspectable*>(vector), &UpdateBinding::Visit, &binding) == pabi::S_OK;
    });
    return visited && binding.BindConditions(entry.parameterCount);
}

// Updates one row of metadataClass from its values as read (in statements.values, each with its
// member's flags): the assignments, with each version raised by one, then the conditions with
// the values held.
Outcome UpdateWithValues(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, SaveStatements& statements) {
    const std::u16string& text = metadataClass.UpdateStatement();
    statements.arguments.clear();
    for (const SaveArgument& value : statements.values) {
        if (value.isPrimaryKey) continue;
        statements.arguments.push_back(value.isConcurrencyCheck ? VersionArgument(NextVersion(value)) : value);
    }
    for (const SaveArgument& value : statements.values)
        if (value.isPrimaryKey || value.isConcurrencyCheck) statements.arguments.push_back(value);
    Outcome failure;
    if (!Run(connection, schema, metadataClass, statements, SaveStatements::Kind::Update, text, statements.arguments, failure))
        return failure;
    if (sqlite3_changes(connection.Handle()) != 1) return Conflict(connection, metadataClass, statements.values);
    return {};
}

Outcome UpdateState(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    MetadataClass& metadataClass = statements.ClassOf(state);
    const std::u16string& text = metadataClass.UpdateStatement();
    if (std::u16string_view lack = metadataClass.UpdateLack(); !lack.empty()) return Lacking(metadataClass, u"Modified", lack);
    if (SaveStatements::Entry* entry = statements.Find(metadataClass, SaveStatements::Kind::Update)) {
        UpdateBinding binding{entry->get(), statements};
        if (BindUpdate(state, *entry, statements, binding)) {
            ValuesRead(state);
            Outcome failure;
            if (!Step(connection, schema, metadataClass, statements, SaveStatements::Kind::Update, text, *entry, failure)) return failure;
            if (sqlite3_changes(connection.Handle()) != 1) return Conflict(connection, metadataClass, binding.hasKey, binding.key);
            return {};
        }
    }
    ReadValues(state, ValuesNeeded::WithMembers, statements);
    ValuesRead(state);
    return UpdateWithValues(connection, schema, metadataClass, statements);
}

// Deletes one row by its key values as read.
Outcome DeleteWithKeys(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, SaveStatements& statements,
                       std::span<const SaveArgument> arguments) {
    Outcome failure;
    if (!Run(connection, schema, metadataClass, statements, SaveStatements::Kind::Delete, metadataClass.DeleteStatement(), arguments,
             failure))
        return failure;
    if (sqlite3_changes(connection.Handle()) != 1) return Outcome::AlreadyDeleted(connection.Handle());
    return {};
}

// Deletes one state (or row given as cells) whose key was read.
Outcome DeleteOne(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, RowIdTarget, SaveStatements& statements,
                  std::span<const SaveArgument> arguments) {
    return DeleteWithKeys(connection, schema, metadataClass, statements, arguments);
}

Outcome DeleteState(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    MetadataClass& metadataClass = statements.ClassOf(state);
    if (std::u16string_view lack = metadataClass.DeleteLack(); !lack.empty()) return Lacking(metadataClass, u"Deleted", lack);
    ReadKeys(state, statements);
    ValuesRead(state);
    return DeleteWithKeys(connection, schema, metadataClass, statements, statements.values);
}

// ---- rows given as cells --------------------------------------------------------------------

// What a save needs of the member a run's cell column fills.
struct CellMember {
    bool isPrimaryKey;
    bool isConcurrencyCheck;
};

// A cell as a statement's argument, read as a platform box's payload is read: SQL NULL, or its
// kind and value, a text's characters borrowed from the cell (the caller's for the whole save).
SaveArgument ArgumentOf(const abi::StateCell& cell, CellMember member) {
    SaveArgument argument;
    argument.isPrimaryKey = member.isPrimaryKey;
    argument.isConcurrencyCheck = member.isConcurrencyCheck;
    argument.read = PayloadOfCell(cell, argument.payload, argument.text);
    return argument;
}

// One row of a run given as cells, with what the save needs of its run's members.
struct CellRow {
    const CellRows& run;
    std::span<const CellMember> members;
    uint32_t row;

    int64_t* RowIdSlot() const noexcept { return run.rowIds ? run.rowIds + row : nullptr; }
};

// The values of row into statements.values, in its run's member order: every one, or (keysOnly)
// those of key members.
void ReadCells(const CellRow& row, bool keysOnly, SaveStatements& statements) {
    statements.values.clear();
    const abi::StateCell* cells = row.run.cells + size_t{row.row} * row.members.size();
    for (size_t i = 0; i < row.members.size(); ++i)
        if (!keysOnly || row.members[i].isPrimaryKey) statements.values.push_back(ArgumentOf(cells[i], row.members[i]));
}

// Writes row alone, as a state of its run's status holding its values is written alone.
Outcome WriteCellRow(Connection& connection, SchemaCache& schema, const CellRow& row, SaveStatements& statements) {
    MetadataClass& metadataClass = *row.run.metadataClass;
    switch (row.run.status) {
    case Status::New:
        if (std::u16string_view lack = metadataClass.InsertLack(); !lack.empty()) return Lacking(metadataClass, u"New", lack);
        ReadCells(row, false, statements);
        return InsertOne(connection, schema, metadataClass, RowIdTarget{nullptr, row.RowIdSlot()}, statements, statements.values);
    case Status::Modified:
        if (std::u16string_view lack = metadataClass.UpdateLack(); !lack.empty()) return Lacking(metadataClass, u"Modified", lack);
        ReadCells(row, false, statements);
        return UpdateWithValues(connection, schema, metadataClass, statements);
    default:  // Deleted: the runs were checked, and no other status comes here
        if (std::u16string_view lack = metadataClass.DeleteLack(); !lack.empty()) return Lacking(metadataClass, u"Deleted", lack);
        ReadCells(row, true, statements);
        return DeleteWithKeys(connection, schema, metadataClass, statements, statements.values);
    }
}

// Calls write(row) for every row of runs in order, until a write fails or stop() is true.
template <class Write, class Stop> Outcome ForEachCellRow(std::span<const CellRows> runs, Write&& write, Stop&& stop) {
    std::vector<CellMember> members;
    for (const CellRows& run : runs) {
        members.clear();
        for (uint32_t index : run.members) {
            com_ptr<MetadataMember> member = run.metadataClass->MemberAt(index);
            members.push_back({member->IsPrimaryKey(), member->IsConcurrencyCheck()});
        }
        for (uint32_t row = 0; row < run.rowCount; ++row) {
            if (Outcome failure = write(CellRow{run, members, row}); failure.Failed()) return failure;
            if (stop()) return {};
        }
    }
    return {};
}

constexpr const char16_t* kBegin = u"begin transaction";
constexpr const char16_t* kCommit = u"commit";

PersistentState& StateAt(const StateList& states, size_t index) {
    return *ImplementationOf<PersistentState>(Platform::CheckPointer(states[index].get()));
}

// The state at index, with the memory of the state kWriteAhead places on asked for: a read
// row's state, values, vector and boxes lie in the bytes from its state on (records/RowBlock.h),
// about 500 for a class of a handful of members, and are all read or written by its write.
constexpr size_t kWriteAhead = 2;
constexpr size_t kRowBytes = 512;
PersistentState& NextToWrite(const StateList& states, size_t index) {
    if (index + kWriteAhead < states.size()) PrefetchBytes(states[index + kWriteAhead].get(), kRowBytes);
    return StateAt(states, index);
}

Outcome Write(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    switch (state.Status()) {
    case Status::New: return InsertState(connection, schema, state, statements);
    case Status::Modified: return UpdateState(connection, schema, state, statements);
    case Status::Deleted: return DeleteState(connection, schema, state, statements);
    default: return {};  // Unchanged and every other status: nothing to write
    }
}

// A run of consecutive New states of one class is written by several-row inserts of up to this
// many states each (fewer where the engine's parameter limit asks it); a run shorter than one
// such statement, and the tail of a longer one, is written one state at a time. Each execution
// of a statement that returns its row ids costs the engine a temporary table, about as much as
// writing 20 rows alone: 8 rows a statement were slower than none, 64 the fastest (5,000 New
// states: 16, 32, 64, 128 rows 3 %, 10 %, 13 %, 13 % fewer instructions than one at a time).
constexpr int kRowsPerStatement = 64;

// What a run of one kind needs: the status of its states, its one-state and several-state
// statements, how a state's arguments are read (with their boxes held in statements), and how
// one state is written alone from them.
struct RunKind {
    int32_t status;
    SaveStatements::Kind single;
    SaveStatements::Kind rows;
    const RowsText& (MetadataClass::*rowsText)();
    std::u16string_view (MetadataClass::*lack)();
    void (*read)(PersistentState& state, SaveStatements& statements);
    Outcome (*writeOne)(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, RowIdTarget target,
                        SaveStatements& statements, std::span<const SaveArgument> arguments);
};

void TakeValueBoxes(SaveStatements& statements, std::vector<com_ptr<pabi::IInspectable>>& boxes) {
    for (com_ptr<pabi::IInspectable>& box : statements.boxes) boxes.push_back(std::move(box));
    statements.boxes.clear();
}
void ReadDeleteKeys(PersistentState& state, SaveStatements& statements) {
    ReadKeys(state, statements);
    ValuesRead(state);
}

const RunKind kInsertRun{Status::New,
                         SaveStatements::Kind::Insert,
                         SaveStatements::Kind::InsertRows,
                         &MetadataClass::InsertRows,
                         &MetadataClass::InsertLack,
                         &ReadInsertValues,
                         &InsertOne};
const RunKind kDeleteRun{Status::Deleted,
                         SaveStatements::Kind::Delete,
                         SaveStatements::Kind::DeleteRows,
                         &MetadataClass::DeleteRows,
                         &MetadataClass::DeleteLack,
                         &ReadDeleteKeys,
                         &DeleteOne};

// Consecutive states of one class and kind, their arguments read and their boxes held, waiting
// to be written together.
struct PendingRun {
    const RunKind* kind = nullptr;
    com_ptr<abi::IMetadataClass> heldClass;
    MetadataClass* metadataClass = nullptr;
    int rows = 0;                                    // the states one statement writes
    int rowParameters = 0;                           // the arguments of each state
    std::vector<RowIdTarget> targets;                // where each row's id goes, in order
    std::vector<SaveArgument> arguments;             // rowParameters per state, in state order
    std::vector<com_ptr<pabi::IInspectable>> boxes;  // every argument's box, held until stepped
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

// Whether the table's only key column is keyName, so that no two rows share a key: a delete of
// several keys then removes as many rows as keys exactly when each state's own delete would
// have removed one. A table made elsewhere may declare no key at all.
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

// Writes states in order as Write does, but joins runs of New states, and runs of Deleted
// states, of one class into several-row statements. Such a statement counts only when every
// one of its states is written exactly as its own statement would write it: one row each,
// nothing refused. Anything else (a failure of binding or stepping, a row the table ignored, a
// key with no row) sets Replay and stops: the save is then rolled back and made again one state
// at a time, so that each state meets exactly its own outcome, the failing one its own
// statement's code, text and message.
class BatchedWrite {
public:
    BatchedWrite(Connection& connection, SchemaCache& schema, SaveStatements& statements)
        : m_connection(connection), m_schema(schema), m_statements(statements) {}

    Outcome Write(PersistentState& state);
    // The same for a row given as cells.
    Outcome Write(const CellRow& row);
    // Writes the states still waiting.
    Outcome Finish() { return Flush(); }
    bool Replay() const noexcept { return m_replay; }
    // Gives the New states of this pass back the row ids they had before it: a pass that is
    // replayed leaves them as the replay alone sets them.
    void RestoreRowIds() noexcept {
        for (const auto& [target, rowId] : m_rowIdsBefore) target.Set(rowId);
    }
    // Whether states were read and not yet written: a failure now cannot be theirs alone.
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

    Connection& m_connection;
    SchemaCache& m_schema;
    SaveStatements& m_statements;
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

void BatchedWrite::Decide(const RunKind& kind, const MetadataClass& metadataClass, int rows) {
    for (Decision& decision : m_decided)
        if (decision.metadataClass == &metadataClass && decision.kind == &kind) {
            decision.rows = rows;
            return;
        }
    m_decided.push_back({&metadataClass, &kind, rows});
}

// How many states of metadataClass one several-row statement of kind writes; below 2 when its
// states are written one at a time (a class the statement refuses, a statement that does not
// match the one-state statement).
int BatchedWrite::RowsFor(const RunKind& kind, MetadataClass& metadataClass) {
    for (const Decision& decision : m_decided)
        if (decision.metadataClass == &metadataClass && decision.kind == &kind) return decision.rows;
    if (!(metadataClass.*kind.lack)().empty()) return 0;
    const RowsText& rows = (metadataClass.*kind.rowsText)();
    if (rows.empty()) return 0;
    // The first state of a class is written alone, preparing its statement: a failure to
    // prepare is then that state's own.
    SaveStatements::Entry* single = m_statements.Find(metadataClass, kind.single);
    if (!single) return 0;
    int count = 0;
    if (single->parameterCount == rows.rowParameters && single->hasAutoIncrement == rows.returnsRowId &&
        (rows.keyName.empty() || KeyIsUnique(m_connection, metadataClass, rows.keyName))) {
        int limit = sqlite3_limit(m_connection.Handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        count = std::min(kRowsPerStatement, limit / rows.rowParameters);
    }
    // A statement that failed for want of memory may have ended the transaction: replay.
    if (sqlite3_get_autocommit(m_connection.Handle())) m_replay = true;
    Decide(kind, metadataClass, count);
    return count;
}

Outcome BatchedWrite::Write(PersistentState& state) {
    switch (state.Status()) {
    case Status::New: return Join(kInsertRun, state);
    case Status::Deleted: return Join(kDeleteRun, state);
    case Status::Modified:
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
        return UpdateState(m_connection, m_schema, state, m_statements);
    default: return {};  // writes nothing: a run goes on past it
    }
}

Outcome BatchedWrite::Join(const RunKind& kind, PersistentState& state) {
    const RowIdTarget target{&state};
    if (kind.status == Status::New) m_rowIdsBefore.emplace_back(target, state.RowId());
    MetadataClass& metadataClass = m_statements.ClassOf(state);
    return JoinRow(
        kind, metadataClass, target, [&] { kind.read(state, m_statements); },
        [&] {
            return kind.status == Status::New ? InsertState(m_connection, m_schema, state, m_statements)
                                              : DeleteState(m_connection, m_schema, state, m_statements);
        });
}

Outcome BatchedWrite::Write(const CellRow& row) {
    if (row.run.status == Status::Modified) {
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
        return WriteCellRow(m_connection, m_schema, row, m_statements);
    }
    const bool insert = row.run.status == Status::New;
    const RowIdTarget target{nullptr, row.RowIdSlot()};
    if (insert) m_rowIdsBefore.emplace_back(target, target.Get());
    return JoinRow(
        insert ? kInsertRun : kDeleteRun, *row.run.metadataClass, target, [&] { ReadCells(row, !insert, m_statements); },
        [&] { return WriteCellRow(m_connection, m_schema, row, m_statements); });
}

template <class Read, class WriteAlone>
Outcome BatchedWrite::JoinRow(const RunKind& kind, MetadataClass& metadataClass, RowIdTarget target, Read&& read, WriteAlone&& writeAlone) {
    if (!m_run.Empty() && (m_run.metadataClass != &metadataClass || m_run.kind != &kind))
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
    int rows = m_run.Empty() ? RowsFor(kind, metadataClass) : m_run.rows;
    if (m_replay) return {};
    if (rows < 2) return writeAlone();

    read();
    // A state with more or fewer arguments than the statement has parameters fails, or binds
    // NULLs, as it does alone.
    const int rowParameters = (metadataClass.*kind.rowsText)().rowParameters;
    if (m_statements.values.size() != static_cast<size_t>(rowParameters)) {
        if (Outcome failure = Flush(); failure.Failed() || m_replay) return failure;
        return kind.writeOne(m_connection, m_schema, metadataClass, target, m_statements, m_statements.values);
    }
    if (m_run.Empty()) {
        m_run.kind = &kind;
        // The class of rows given as cells is held by the caller of the save.
        m_run.heldClass = target.state ? m_statements.HeldClass() : nullptr;
        m_run.metadataClass = &metadataClass;
        m_run.rows = rows;
        m_run.rowParameters = rowParameters;
    }
    m_run.targets.push_back(target);
    m_run.arguments.insert(m_run.arguments.end(), m_statements.values.begin(), m_statements.values.end());
    TakeValueBoxes(m_statements, m_run.boxes);
    if (m_run.targets.size() == static_cast<size_t>(m_run.rows)) WriteRows();
    return {};
}

// Writes the waiting states one at a time.
Outcome BatchedWrite::Flush() {
    if (m_run.Empty()) return {};
    Outcome failure;
    for (size_t i = 0; i < m_run.targets.size() && !failure.Failed(); ++i)
        failure = m_run.kind->writeOne(m_connection, m_schema, *m_run.metadataClass, m_run.targets[i], m_statements, m_run.ArgumentsOf(i));
    m_run.Clear();
    return failure;
}

void BatchedWrite::WriteRows() {
    const RunKind& kind = *m_run.kind;
    MetadataClass& metadataClass = *m_run.metadataClass;
    const RowsText& rows = (metadataClass.*kind.rowsText)();
    const int count = static_cast<int>(m_run.targets.size());
    SaveStatements::Entry* entry = m_statements.Find(metadataClass, kind.rows);
    if (!entry) {
        int code = SQLITE_OK;
        entry = m_statements.Acquire(m_connection, metadataClass, kind.rows, RowsStatement(rows, count), code);
        if (!entry || entry->parameterCount != count * rows.rowParameters) {
            // A table that takes no such statement (one without row ids, say): its states go
            // one at a time for the rest of the save. A failure for want of memory, or one that
            // ended the transaction, is replayed instead.
            if (code == SQLITE_NOMEM || sqlite3_get_autocommit(m_connection.Handle())) {
                m_replay = true;
                return;
            }
            Decide(kind, metadataClass, 0);
            m_replay = Flush().Failed();
            return;
        }
    }
    bool bound = false;
    try {
        bound = !BindAll(m_connection, *entry, m_run.arguments).Failed();
    } catch (...) {
    }
    if (!bound) {
        m_replay = true;
        return;
    }
    sqlite3* handle = m_connection.Handle();
    sqlite3_stmt* statement = entry->get();
    m_run.rowIds.clear();
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) m_run.rowIds.push_back(sqlite3_column_int64(statement, 0));
    bool whole = code == SQLITE_DONE && sqlite3_changes(handle) == count;
    if (whole && rows.returnsRowId)
        whole = m_run.rowIds.size() == static_cast<size_t>(count) && m_run.rowIds.back() == sqlite3_last_insert_rowid(handle);
    sqlite3_reset(statement);
    if (!whole) {
        m_replay = true;
        return;
    }
    if (rows.returnsRowId)
        for (int i = 0; i < count; ++i) m_run.targets[i].Set(m_run.rowIds[i]);
    m_run.Clear();
}

// One state at a time, as each state's own statement.
Outcome WriteEach(Connection& connection, SchemaCache& schema, const StateList& states, SaveStatements& statements) {
    for (size_t i = 0; i < states.size(); ++i)
        if (Outcome failure = Write(connection, schema, NextToWrite(states, i), statements); failure.Failed()) return failure;
    return {};
}

// A pass with several rows a statement: writeAll(writer) gives writer every row in order, until
// a write fails or the writer asks for replay. replay says that the pass must be made again one
// row at a time; the New rows then have the row ids they had before it.
template <class WriteAll>
Outcome WriteBatchedBy(Connection& connection, SchemaCache& schema, SaveStatements& statements, bool& replay, WriteAll&& writeAll) {
    BatchedWrite writer(connection, schema, statements);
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

Outcome WriteBatched(Connection& connection, SchemaCache& schema, const StateList& states, SaveStatements& statements, bool& replay) {
    return WriteBatchedBy(connection, schema, statements, replay, [&](BatchedWrite& writer) {
        Outcome failure;
        for (size_t i = 0; i < states.size() && !failure.Failed() && !writer.Replay(); ++i) failure = writer.Write(NextToWrite(states, i));
        return failure;
    });
}

// Runs write, which writes with the statements it is given, in one transaction and commits it.
// A write that fails, or that sets replay (asking for the pass to be made again), is rolled back
// whole and writes nothing.
template <class Writer> Outcome InTransaction(Connection& connection, bool& replay, Writer&& write) {
    replay = false;
    Outcome outcome = connection.ExecKept(kBegin);
    if (outcome.Failed()) return outcome;
    TransactionGuard transaction(connection);
    {
        SaveStatements statements;
        Outcome failure = write(statements);
        if (failure.Failed() || replay) {
            statements.FinalizeAll();
            transaction.Abandon();
            return failure;
        }
        statements.KeepAll(connection);
    }

    outcome = connection.ExecKept(kCommit);
    // A commit the engine refused (a reader holding the file, say) leaves the transaction open:
    // roll it back so that its rows are not seen by later reads nor block later saves.
    if (outcome.Failed()) transaction.Abandon();
    else transaction.Committed();
    return outcome;
}

// Writes every row of runs in order, each as a state of its run's status holding its values
// would be written: one at a time, or (batched) with runs joined as WriteBatched joins them,
// setting replay as it does.
Outcome WriteCells(Connection& connection, SchemaCache& schema, std::span<const CellRows> runs, SaveStatements& statements, bool batched,
                   bool& replay) {
    if (!batched) {
        return ForEachCellRow(
            runs, [&](const CellRow& row) { return WriteCellRow(connection, schema, row, statements); }, [] { return false; });
    }
    return WriteBatchedBy(connection, schema, statements, replay, [&](BatchedWrite& writer) {
        return ForEachCellRow(
            runs, [&](const CellRow& row) { return writer.Write(row); }, [&] { return writer.Replay(); });
    });
}

// Runs pass(statements, batched, replay) in one transaction, batched if asked; a batched pass
// that asks for replay is made again one row at a time, in a transaction of its own.
template <class Pass> Outcome WithReplay(Connection& connection, bool batched, Pass&& pass) {
    bool replay = false;
    Outcome outcome = InTransaction(connection, replay, [&](SaveStatements& statements) { return pass(statements, batched, replay); });
    if (!replay) return outcome;
    // The rollback could not end the transaction, so the connection went: nothing to replay on.
    if (!connection.IsOpen()) return Outcome::Engine(nullptr, SQLITE_ABORT, kBegin);
    return InTransaction(connection, replay, [&](SaveStatements& statements) { return pass(statements, false, replay); });
}

}  // namespace

bool WritesAnything(const StateList& states) {
    for (size_t i = 0; i < states.size(); ++i) {
        PrefetchAhead(states, i);
        int32_t status = StateAt(states, i).Status();
        if (status == Status::New || status == Status::Modified || status == Status::Deleted) return true;
    }
    return false;
}

Outcome Save(const Operation& operation, const StateList& states) {
    Connection& connection = operation.connection;
    SchemaCache& schema = operation.schema;
    if (operation.autoUpdateSchema) {
        // A run of states of one class checks its table once: the check right after a check of
        // the same class finds all it looks for in the cache, and so does nothing.
        com_ptr<abi::IMetadataClass> ensured;
        for (size_t i = 0; i < states.size(); ++i) {
            PersistentState& state = StateAt(states, i);
            if (ensured && state.HasMetadata(ensured.get())) continue;
            com_ptr<abi::IMetadataClass> metadata = state.Metadata();
            MetadataClass* metadataClass = ImplementationOf<MetadataClass>(Platform::CheckPointer(metadata.get()));
            if (Outcome failure = EnsureTable(operation, *metadataClass); failure.Failed()) return failure;
            ensured = std::move(metadata);
        }
    }

    // A list shorter than one several-row insert holds no run to join.
    return WithReplay(connection, states.size() >= kRowsPerStatement, [&](SaveStatements& statements, bool batched, bool& replay) {
        return batched ? WriteBatched(connection, schema, states, statements, replay) : WriteEach(connection, schema, states, statements);
    });
}

namespace {

void CheckCells(std::span<const abi::StateCell> cells) {
    pabi::BoxPayload payload;
    std::u16string_view text;
    for (const abi::StateCell& cell : cells) PayloadOfCell(cell, payload, text);
}

}  // namespace

std::vector<CellRows> CheckedCellRuns(std::span<const abi::CellRun> runs, std::vector<com_ptr<MetadataClass>>& held) {
    std::vector<CellRows> checked;
    checked.reserve(runs.size());
    for (const abi::CellRun& run : runs) {
        if (run.status != Status::New && run.status != Status::Modified && run.status != Status::Deleted)
            Platform::ThrowHResult(pabi::E_INVALIDARG, String(u"SaveCells saves New, Modified and Deleted rows only."));
        if (!run.metadata) Platform::ThrowHResult(pabi::E_BOUNDS, String(u"A run of cells has no class."));
        if ((run.memberCount > 0 && !run.memberIndexes) || (run.memberCount > 0 && run.rowCount > 0 && !run.cells))
            Platform::ThrowHResult(pabi::E_POINTER, String(u"A run of cells lacks its member indexes or its cells."));
        MetadataClass* metadataClass = ImplementationOf<MetadataClass>(run.metadata);
        held.push_back(com_ptr<MetadataClass>::wrap(metadataClass));
        std::span<const uint32_t> members(run.memberIndexes, run.memberCount);
        for (uint32_t index : members) metadataClass->MemberAt(index);
        CheckCells(std::span<const abi::StateCell>(run.cells, size_t{run.rowCount} * run.memberCount));
        checked.push_back({metadataClass, run.status, members, run.rowCount, run.cells, run.status == Status::New ? run.rowIds : nullptr});
    }
    // Every new row starts with the row id of a new state, whatever the save meets from here on.
    for (const CellRows& run : checked)
        if (run.rowIds) std::fill_n(run.rowIds, run.rowCount, int64_t{0});
    return checked;
}

Outcome SaveCells(const Operation& operation, std::span<const CellRows> runs) {
    Connection& connection = operation.connection;
    SchemaCache& schema = operation.schema;
    size_t rows = 0;
    for (const CellRows& run : runs) rows += run.rowCount;
    if (operation.autoUpdateSchema) {
        const MetadataClass* ensured = nullptr;
        for (const CellRows& run : runs) {
            if (run.metadataClass == ensured) continue;
            if (Outcome failure = EnsureTable(operation, *run.metadataClass); failure.Failed()) return failure;
            ensured = run.metadataClass;
        }
    }
    // As Save: a list shorter than one several-row statement holds no run to join.
    return WithReplay(connection, rows >= static_cast<size_t>(kRowsPerStatement),
                      [&](SaveStatements& statements, bool batched, bool& replay) {
                          return WriteCells(connection, schema, runs, statements, batched, replay);
                      });
}

}  // namespace MorvaneData::Storage::impl
