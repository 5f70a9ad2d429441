// SaveStatements: the statements of one save. Within a save, the statement of each kind and
// class is taken once from the connection's kept statements (or prepared) and reset for each
// further row; a save that ends well gives them back to the connection for the next one, any
// other way out finalizes them. Codes, sources, messages, Id and what is written are exactly
// those of preparing a statement per row: bindings are cleared whenever a row binds fewer
// parameters than the statement has (those then read as NULL, as on a fresh statement), a
// statement is reset right after its step so that the connection's message is no longer the
// step's, and a statement whose row failed is finalized.
//
// Thread safety: one save, on the thread running it.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "engine/Connection.h"
#include "records/PersistentState.h"

namespace MorvaneData::Storage::impl {

class MetadataClass;

class SaveStatements {
public:
    enum class Kind { Insert, Update, Delete, InsertRows, DeleteRows };

    struct Entry {
        std::unique_ptr<KeptStatement> kept;
        int parameterCount = 0;
        bool hasAutoIncrement = false;
        // A several-row insert whose row ids are counted back from the last one, not returned.
        bool countsRowIds = false;

        sqlite3_stmt* get() const noexcept { return kept->statement.get(); }
    };

    SaveStatements() = default;
    SaveStatements(const SaveStatements&) = delete;
    SaveStatements& operator=(const SaveStatements&) = delete;
    ~SaveStatements() { FinalizeAll(); }

    // The prepared statement of kind for metadataClass, ready for binding; or null with the
    // engine's code in code.
    Entry* Acquire(Connection& connection, MetadataClass& metadataClass, Kind kind, const std::u16string& text, int& code);
    // The statement of kind for metadataClass when it is prepared already, else null.
    Entry* Find(const MetadataClass& metadataClass, Kind kind) noexcept {
        for (Slot& slot : m_slots)
            if (slot.metadataClass == &metadataClass && slot.kind == kind) return slot.entry.get();
        return nullptr;
    }
    // Ends the use of a statement whose row failed: it is finalized now.
    void Discard(MetadataClass& metadataClass, Kind kind);
    // Finalizes every statement.
    void FinalizeAll() noexcept { m_slots.clear(); }
    // Gives every statement back to connection, which keeps it for the next save.
    void KeepAll(Connection& connection) noexcept;

    // The class of state, which the save holds from then on, so that a run of states of one
    // class takes no reference per state. Fails as the class fails to be ours: E_POINTER for
    // none, E_INVALIDARG for another implementation's.
    MetadataClass& ClassOf(const PersistentState& state) {
        if (m_class && state.HasMetadata(m_class.get())) return *m_classImplementation;
        return HoldClassOf(state);
    }
    // The class ClassOf gave last.
    const Platform::com_ptr<abi::IMetadataClass>& HeldClass() const noexcept { return m_class; }

private:
    MetadataClass& HoldClassOf(const PersistentState& state);

    struct Slot {
        const MetadataClass* metadataClass;
        Kind kind;
        std::unique_ptr<Entry> entry;
    };
    std::vector<Slot> m_slots;  // a save touches few classes: a short list beats a map
    Platform::com_ptr<abi::IMetadataClass> m_class;
    MetadataClass* m_classImplementation = nullptr;
};

}  // namespace MorvaneData::Storage::impl
