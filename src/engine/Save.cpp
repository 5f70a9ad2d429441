#include "engine/Save.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "Platform/Object.h"
#include "Platform/abi_component.h"
#include "engine/Bind.h"
#include "engine/Statement.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/Results.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

namespace {

// One value of a state as saving binds it: the value itself, or (for a version in an update)
// the version the state holds plus one.
struct SaveArgument {
    Platform::abi::IInspectable* value;
    bool isVersion;
    int32_t version;
};

// One value of a state with what saving needs of its member. The box is held, so that the
// application replacing the state's value meanwhile cannot free it under the save.
struct SaveValue {
    Platform::com_ptr<Platform::abi::IInspectable> value;
    bool isPrimaryKey;
    bool isConcurrencyCheck;
};

// Within one save, the statement of each kind and class is prepared once and reset for each
// further state; every statement is finalized when the save's SaveStatements goes. Codes,
// sources, messages, Id and what is written are exactly those of preparing a statement per
// state: bindings are cleared whenever a state binds fewer parameters than the statement has
// (those then read as NULL, as on a fresh statement), and a statement is reset right after
// its step so that the connection's message is no longer the step's.
class SaveStatements {
public:
    enum class Kind { Insert, Update, Delete };

    struct Entry {
        Statement statement;
        int parameterCount = 0;
        bool hasAutoIncrement = false;
    };

    SaveStatements() = default;
    SaveStatements(const SaveStatements&) = delete;
    SaveStatements& operator=(const SaveStatements&) = delete;
    ~SaveStatements();

    // The prepared statement of kind for metadataClass, ready for binding; or null with the
    // engine's code in code.
    Entry* Acquire(Connection& connection, MetadataClass& metadataClass, Kind kind, const std::u16string& text, int& code);
    // Ends the use of a statement whose state failed: it is finalized now.
    void Discard(MetadataClass& metadataClass, Kind kind);
    // Finalizes every statement.
    void FinalizeAll() noexcept;

    // Buffers reused from state to state.
    std::vector<abi::IPersistentValue*> heldValues;                        // references, released after each state
    std::vector<Platform::com_ptr<Platform::abi::IInspectable>> heldKeys;  // a delete's key boxes, likewise
    std::vector<SaveValue> values;
    std::vector<SaveArgument> arguments;

private:
    struct Slot {
        const MetadataClass* metadataClass;
        Kind kind;
        std::unique_ptr<Entry> entry;
    };
    std::vector<Slot> m_slots;  // a save touches few classes: a short list beats a map
};

SaveStatements::~SaveStatements() { FinalizeAll(); }

void SaveStatements::FinalizeAll() noexcept { m_slots.clear(); }

SaveStatements::Entry* SaveStatements::Acquire(Connection& connection, MetadataClass& metadataClass, Kind kind, const std::u16string& text,
                                               int& code) {
    for (Slot& slot : m_slots)
        if (slot.metadataClass == &metadataClass && slot.kind == kind) {
            code = SQLITE_OK;
            return slot.entry.get();
        }
    auto entry = std::make_unique<Entry>();
    code = connection.Prepare(entry->statement, text.c_str());
    if (code != SQLITE_OK) return nullptr;
    entry->parameterCount = sqlite3_bind_parameter_count(entry->statement.get());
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

// The state's class, held for the time of its write.
struct HeldClass {
    explicit HeldClass(const PersistentState& state)
        : held(state.Metadata()), metadataClass(*ImplementationOf<MetadataClass>(Platform::CheckPointer(held.get()))) {}
    com_ptr<abi::IMetadataClass> held;
    MetadataClass& metadataClass;
};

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

// The state's values in order (one read of the vector), with their members' flags when asked.
void ReadValues(PersistentState& state, bool needMembers, SaveStatements& statements) {
    com_ptr<ValueVector> vector = state.Values();
    statements.values.clear();
    // One call fetches the values of any ordinary class; only a longer list asks for its size.
    constexpr uint32_t kUsual = 16;
    uint32_t actual = 0;
    statements.heldValues.assign(kUsual, nullptr);
    if (vector) Platform::CheckHResult(vector->GetMany(0, kUsual, statements.heldValues.data(), &actual));
    if (actual == kUsual) {
        uint32_t size = SizeOf(vector.get());
        statements.heldValues.resize(std::max(size, kUsual), nullptr);
        uint32_t more = 0;
        if (size > kUsual) Platform::CheckHResult(vector->GetMany(kUsual, size - kUsual, statements.heldValues.data() + kUsual, &more));
        actual += more;
    }
    statements.heldValues.resize(actual);
    for (abi::IPersistentValue* item : statements.heldValues) {
        PersistentValue* value = ImplementationOf<PersistentValue>(Platform::CheckPointer(item));
        SaveValue entry{value->Value(), false, false};
        if (needMembers) {
            // The flags of a member known to be ours are read in place; anything else is held
            // and asked (a null or foreign member fails).
            bool read = false;
            value->PeekMember([&](abi::IMetadataMember* m) {
                if (MetadataMember* member = KnownImplementationOf<MetadataMember>(m)) {
                    entry.isPrimaryKey = member->IsPrimaryKey();
                    entry.isConcurrencyCheck = member->IsConcurrencyCheck();
                    read = true;
                }
            });
            if (!read) {
                com_ptr<abi::IMetadataMember> held = value->Member();
                MetadataMember& member = *ImplementationOf<MetadataMember>(Platform::CheckPointer(held.get()));
                entry.isPrimaryKey = member.IsPrimaryKey();
                entry.isConcurrencyCheck = member.IsConcurrencyCheck();
            }
        }
        statements.values.push_back(std::move(entry));
    }
}

// The arguments of a delete: the state's key values, each box with a reference of the save's
// own. A vector the platform made is read under its lock, with no reference taken on the values
// (a delete binds only its keys). Under that lock no code but ours may run, so the visit reads
// only values, members and key boxes it knows for the component's and the platform's own;
// anything else (a null, a foreign object, a vector made elsewhere) is read as ReadValues reads
// it, and fails as it fails.
struct KeyVisit {
    SaveStatements& statements;
    std::exception_ptr failure;

    static pabi::HRESULT Visit(void* context, pabi::IInspectable* const* elements, uint32_t count) noexcept {
        auto& visit = *static_cast<KeyVisit*>(context);
        try {
            for (uint32_t i = 0; i < count; ++i) {
                auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(elements[i]));
                if (!value) return pabi::S_FALSE;
                // A member is read in place, and a key taken with a reference, only when they
                // are our own code's: someone else's would run its own code under the lock.
                bool known = false, isKey = false;
                value->PeekMember([&](abi::IMetadataMember* m) {
                    MetadataMember* member = KnownImplementationOf<MetadataMember>(m);
                    known = member != nullptr;
                    isKey = known && member->IsPrimaryKey();
                });
                if (!known) return pabi::S_FALSE;
                if (!isKey) continue;
                com_ptr<pabi::IInspectable> key;
                auto platformBox = [](pabi::IInspectable* box) {
                    pabi::BoxPayload payload;
                    return pabi::PlatformReadBox(box, &payload) == pabi::S_OK;
                };
                if (!value->ValueIf(platformBox, key)) return pabi::S_FALSE;
                visit.Add(std::move(key));
            }
            return pabi::S_OK;
        } catch (...) {
            visit.failure = std::current_exception();
            return pabi::E_FAIL;
        }
    }

    void Add(com_ptr<pabi::IInspectable> key) {
        statements.arguments.push_back({key.get(), false, 0});
        statements.heldKeys.push_back(std::move(key));
    }
};

void ReadKeys(PersistentState& state, SaveStatements& statements) {
    statements.arguments.clear();
    statements.heldKeys.clear();
    com_ptr<ValueVector> values = state.Values();
    auto* vector = reinterpret_cast<pabi::IInspectable*>(values.get());
    KeyVisit visit{statements, nullptr};
    pabi::HRESULT hr = vector ? pabi::PlatformVisitVector(vector, &KeyVisit::Visit, &visit) : pabi::S_FALSE;
    if (visit.failure) std::rethrow_exception(visit.failure);
    if (hr == pabi::S_OK) return;
    statements.arguments.clear();
    statements.heldKeys.clear();
    HeldValues held(statements.heldValues);
    ReadValues(state, true, statements);
    for (const SaveValue& value : statements.values)
        if (value.isPrimaryKey) visit.Add(value.value);
}

// The version held by the state plus one, with 32-bit wrap-around: the largest positive
// value is followed by the smallest negative one.
int32_t NextVersion(pabi::IInspectable* value) {
    pabi::BoxPayload payload;
    int32_t version = 0;
    if (pabi::PlatformReadBox(value, &payload) == pabi::S_OK) {
        if (payload.type != pabi::TypeCode::Int32)
            Platform::ThrowHResult(pabi::E_NOINTERFACE, String(u"A concurrency-check value must be a boxed 32-bit integer."));
        version = payload.int32;
    } else {
        com_ptr<pabi::IPropertyValue> box;
        if (!value || pabi::Failed(value->QueryInterface(pabi::IID_IPropertyValue, box.put_void())) || !box)
            Platform::ThrowHResult(pabi::E_NOINTERFACE, String(u"A concurrency-check value must be a boxed 32-bit integer."));
        Platform::CheckHResult(box->GetInt32(&version));
    }
    return static_cast<int32_t>(static_cast<uint32_t>(version) + 1u);
}

// Binds arguments to parameters 1, 2, 3 ... in order. A failure ends the statement's use.
Outcome BindAll(Connection& connection, SaveStatements::Entry& entry, const std::vector<SaveArgument>& arguments) {
    sqlite3_stmt* statement = entry.statement.get();
    // Parameters no argument reaches read as NULL, as on a fresh statement.
    if (static_cast<int>(arguments.size()) < entry.parameterCount) sqlite3_clear_bindings(statement);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const SaveArgument& argument = arguments[i];
        int index = static_cast<int>(i + 1);
        if (argument.isVersion) {
            int code = sqlite3_bind_int64(statement, index, argument.version);
            if (code != SQLITE_OK) return connection.Error(code, ResultText::kBind);
        } else if (Outcome failure = Bind(connection, statement, index, argument.value); failure.Failed()) {
            return failure;
        }
    }
    return {};
}

String KeyText(const std::vector<SaveValue>& values) {
    pabi::IInspectable* key = nullptr;
    bool found = false;
    for (const SaveValue& value : values)
        if (value.isPrimaryKey) {
            key = value.value.get();
            found = true;
        }
    String text;
    if (found) Platform::CheckHResult(pabi::PlatformGetObjectText(key, text.put()));
    return text;
}

Outcome Conflict(Connection& connection, MetadataClass& metadataClass, const std::vector<SaveValue>& values) {
    String className = metadataClass.Name();
    return Outcome::RowNotFound(connection.Handle(), className, KeyText(values));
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

// Prepares (or reuses), binds, steps once. Returns the entry used, or null with the failure.
SaveStatements::Entry* Run(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, SaveStatements& statements,
                           SaveStatements::Kind kind, const std::u16string& text, Outcome& failure) {
    int code = SQLITE_OK;
    SaveStatements::Entry* entry = statements.Acquire(connection, metadataClass, kind, text, code);
    if (!entry) {
        failure = connection.Error(code, text);
        ForgetTableOnSchemaError(schema, metadataClass, code);
        return nullptr;
    }
    if ((failure = BindAll(connection, *entry, statements.arguments)).Failed()) {
        statements.Discard(metadataClass, kind);
        return nullptr;
    }
    code = sqlite3_step(entry->statement.get());
    if (code != SQLITE_DONE) {
        // The message is the step's; read it before the statement goes.
        failure = connection.Error(code, text);
        statements.Discard(metadataClass, kind);
        ForgetTableOnSchemaError(schema, metadataClass, code);
        return nullptr;
    }
    // Done with it for this state, as a statement of its own would be once finalized: the
    // connection's message is no longer the step's. The counts of changed rows and the last
    // row id stay.
    sqlite3_reset(entry->statement.get());
    return entry;
}

Outcome InsertState(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    HeldClass heldClass(state);
    MetadataClass& metadataClass = heldClass.metadataClass;
    const std::u16string& text = metadataClass.InsertStatement();
    if (std::u16string_view lack = metadataClass.InsertLack(); !lack.empty()) return Lacking(metadataClass, u"New", lack);
    HeldValues held(statements.heldValues);
    ReadValues(state, false, statements);
    ValuesRead(state);
    statements.arguments.clear();
    for (const SaveValue& value : statements.values) statements.arguments.push_back({value.value.get(), false, 0});
    Outcome failure;
    SaveStatements::Entry* entry = Run(connection, schema, metadataClass, statements, SaveStatements::Kind::Insert, text, failure);
    if (!entry) return failure;
    if (entry->hasAutoIncrement) state.RowId(sqlite3_last_insert_rowid(connection.Handle()));
    return {};
}

Outcome UpdateState(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    HeldClass heldClass(state);
    MetadataClass& metadataClass = heldClass.metadataClass;
    const std::u16string& text = metadataClass.UpdateStatement();
    if (std::u16string_view lack = metadataClass.UpdateLack(); !lack.empty()) return Lacking(metadataClass, u"Modified", lack);
    HeldValues held(statements.heldValues);
    ReadValues(state, true, statements);
    ValuesRead(state);
    // The assignments, with each version raised by one, then the conditions with the values held.
    statements.arguments.clear();
    for (const SaveValue& value : statements.values) {
        if (value.isPrimaryKey) continue;
        if (value.isConcurrencyCheck) statements.arguments.push_back({nullptr, true, NextVersion(value.value.get())});
        else statements.arguments.push_back({value.value.get(), false, 0});
    }
    for (const SaveValue& value : statements.values)
        if (value.isPrimaryKey || value.isConcurrencyCheck) statements.arguments.push_back({value.value.get(), false, 0});
    Outcome failure;
    if (!Run(connection, schema, metadataClass, statements, SaveStatements::Kind::Update, text, failure)) return failure;
    if (sqlite3_changes(connection.Handle()) != 1) return Conflict(connection, metadataClass, statements.values);
    return {};
}

Outcome DeleteState(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    HeldClass heldClass(state);
    MetadataClass& metadataClass = heldClass.metadataClass;
    const std::u16string& text = metadataClass.DeleteStatement();
    if (std::u16string_view lack = metadataClass.DeleteLack(); !lack.empty()) return Lacking(metadataClass, u"Deleted", lack);
    ReadKeys(state, statements);
    ValuesRead(state);
    Outcome failure;
    if (!Run(connection, schema, metadataClass, statements, SaveStatements::Kind::Delete, text, failure)) return failure;
    if (sqlite3_changes(connection.Handle()) != 1) return Outcome::AlreadyDeleted(connection.Handle());
    return {};
}

constexpr const char16_t* kBegin = u"begin transaction";
constexpr const char16_t* kCommit = u"commit";

PersistentState& StateAt(const StateList& states, size_t index) {
    return *ImplementationOf<PersistentState>(Platform::CheckPointer(states[index].get()));
}

Outcome Write(Connection& connection, SchemaCache& schema, PersistentState& state, SaveStatements& statements) {
    switch (state.Status()) {
    case Status::New: return InsertState(connection, schema, state, statements);
    case Status::Modified: return UpdateState(connection, schema, state, statements);
    case Status::Deleted: return DeleteState(connection, schema, state, statements);
    default: return {};  // Unchanged and every other status: nothing to write
    }
}

}  // namespace

bool WritesAnything(const StateList& states) {
    for (size_t i = 0; i < states.size(); ++i) {
        int32_t status = StateAt(states, i).Status();
        if (status == Status::New || status == Status::Modified || status == Status::Deleted) return true;
    }
    return false;
}

Outcome Save(Connection& connection, SchemaCache& schema, bool autoUpdateSchema, const StateList& states) {
    if (autoUpdateSchema) {
        for (size_t i = 0; i < states.size(); ++i) {
            PersistentState& state = StateAt(states, i);
            com_ptr<abi::IMetadataClass> metadata = state.Metadata();
            MetadataClass* metadataClass = ImplementationOf<MetadataClass>(Platform::CheckPointer(metadata.get()));
            if (Outcome failure = EnsureTable(connection, schema, *metadataClass); failure.Failed()) return failure;
        }
    }

    Outcome outcome = connection.Exec(kBegin);
    if (outcome.Failed()) return outcome;
    TransactionGuard transaction(connection);
    {
        SaveStatements statements;
        for (size_t i = 0; i < states.size(); ++i) {
            Outcome failure = Write(connection, schema, StateAt(states, i), statements);
            if (failure.Failed()) {
                statements.FinalizeAll();
                transaction.Abandon();
                return failure;
            }
        }
    }

    outcome = connection.Exec(kCommit);
    // A commit the engine refused (a reader holding the file, say) leaves the transaction open:
    // roll it back so that its rows are not seen by later reads nor block later saves.
    if (outcome.Failed()) transaction.Abandon();
    else transaction.Committed();
    return outcome;
}

}  // namespace MorvaneData::Storage::impl
