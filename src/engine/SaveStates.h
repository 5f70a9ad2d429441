// The writes of single states: insert, update under the version check, delete by key.
//
// Within one save, the statement of each kind and class is prepared once and reset for each
// further state; every statement is finalized when the save's SaveStatements goes. Codes,
// sources, messages, Id and what is written are exactly those of preparing a statement per
// state: bindings are cleared whenever a state binds fewer parameters than the statement has
// (those then read as NULL, as on a fresh statement), and a statement is reset right after
// its step so that the connection's message is no longer the step's.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "Platform/com_ptr.h"
#include "engine/Outcome.h"
#include "engine/Statement.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

class Database;
class MetadataClass;
class PersistentState;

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
    Entry* Acquire(Database& database, MetadataClass& metadataClass, Kind kind, const std::u16string& text, int& code);
    // Ends the use of a statement whose state failed: it is finalized now.
    void Discard(MetadataClass& metadataClass, Kind kind);
    // Finalizes every statement.
    void FinalizeAll() noexcept;

    // Buffers reused from state to state.
    std::vector<abi::IPersistentValue*> heldValues;  // references, released after each state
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

// Test hook: when set, runs after a state's values are read and before they are bound.
inline std::atomic<void (*)(PersistentState&)> TEST_valuesRead{nullptr};

// Each writes one state and returns how that ended.
Outcome InsertState(Database& database, PersistentState& state, SaveStatements& statements);
Outcome UpdateState(Database& database, PersistentState& state, SaveStatements& statements);
Outcome DeleteState(Database& database, PersistentState& state, SaveStatements& statements);

}  // namespace MorvaneData::Storage::impl
