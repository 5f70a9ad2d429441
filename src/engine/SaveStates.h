// The writes of single states: insert, update under the version check, delete by key.
//
// Within one save, the statement of each kind and class is prepared once and reset (with its
// bindings cleared) for each further state; every statement is finalized when the save's
// SaveStatements goes. Codes, sources, messages, Id and what is written are exactly those of
// preparing a statement per state.
#pragma once

#include <map>
#include <utility>

#include "Platform/com_ptr.h"
#include "engine/Statement.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

class Database;
class MetadataClass;
class PersistentState;

class SaveStatements {
public:
    enum class Kind { Insert, Update, Delete };

    // The prepared statement of kind for metadataClass, ready for binding; or null with the
    // engine's code in code.
    sqlite3_stmt* Acquire(Database& database, MetadataClass& metadataClass, Kind kind, const std::u16string& text, int& code);
    // Ends the use of a statement whose state failed: it is finalized now.
    void Discard(MetadataClass& metadataClass, Kind kind);

private:
    std::map<std::pair<const MetadataClass*, Kind>, Statement> m_statements;
};

Platform::com_ptr<ResultInfo> InsertState(Database& database, PersistentState& state, SaveStatements& statements);
Platform::com_ptr<ResultInfo> UpdateState(Database& database, PersistentState& state, SaveStatements& statements);
Platform::com_ptr<ResultInfo> DeleteState(Database& database, PersistentState& state, SaveStatements& statements);

}  // namespace MorvaneData::Storage::impl
