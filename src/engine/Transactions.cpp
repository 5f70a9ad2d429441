// ExecuteNonQuery and ApplyChanges: the states of one save are written in one transaction,
// committed together or rolled back together.
#include <string>

#include "engine/Database.h"
#include "engine/SaveStates.h"
#include "engine/Statement.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;

namespace {

constexpr const char16_t* kBegin = u"begin transaction";
constexpr const char16_t* kCommit = u"commit";
constexpr const char16_t* kRollback = u"rollback";

// Runs the first statement of text, which must return no row.
Outcome ExecuteNonQuery(Database& database, std::u16string text) {
    Statement statement;
    int code = statement.Prepare(database.Connection(), text.c_str());
    if (code != SQLITE_OK) return database.Error(code, std::u16string(ResultText::ExecuteNonQueryPrepare) + text);
    code = sqlite3_step(statement.get());
    statement.Finalize();
    if (code == SQLITE_OK || code == SQLITE_DONE) return {};
    return database.Error(code, std::u16string(ResultText::ExecuteNonQueryStep) + text);
}

// Ends the transaction a save began, after a failure or on an exceptional way out; its own
// outcome is not reported. The rollback was prepared before the writes began, so that it
// needs no new statement when memory is short. When the engine still holds the transaction
// after it (and after a second try), the connection is dropped: the next operation then
// opens afresh instead of inheriting unsaved rows and the file's lock.
class TransactionGuard {
public:
    explicit TransactionGuard(Database& database) : m_database(database) {
        m_rollback.Prepare(database.Connection(), kRollback);
    }
    ~TransactionGuard() {
        if (m_open) Abandon();
    }
    void Committed() noexcept { m_open = false; }
    void Abandon() noexcept {
        m_open = false;
        sqlite3* connection = m_database.Connection();
        if (sqlite3_get_autocommit(connection)) return;  // the engine already rolled back
        if (m_rollback.get()) {
            sqlite3_step(m_rollback.get());
            sqlite3_reset(m_rollback.get());
        }
        m_rollback.Finalize();
        if (!sqlite3_get_autocommit(connection)) {
            try {
                ExecuteNonQuery(m_database, kRollback);
            } catch (...) {
                // Running out of memory for the result must not end the process mid-unwind.
            }
        }
        if (!sqlite3_get_autocommit(connection)) m_database.DropConnection();
    }

private:
    Database& m_database;
    Statement m_rollback;
    bool m_open = true;
};

PersistentState& StateAt(const StateList& states, size_t index) {
    return *ImplementationOf<PersistentState>(Platform::CheckPointer(states[index].get()));
}

Outcome Write(Database& database, PersistentState& state, SaveStatements& statements) {
    switch (state.Status()) {
    case 2:
        return InsertState(database, state, statements);
    case 4:
        return UpdateState(database, state, statements);
    case 8:
        return DeleteState(database, state, statements);
    default:
        return {};  // Unchanged and every other status: nothing to write
    }
}

}  // namespace

namespace {

bool WritesAnything(const StateList& states) {
    for (size_t i = 0; i < states.size(); ++i) {
        int32_t status = StateAt(states, i).Status();
        if (status == 2 || status == 4 || status == 8) return true;
    }
    return false;
}

}  // namespace

Outcome Database::ApplyChanges(const StateList& states) {
    if (WritesAnything(states)) {
        if (Outcome reopened = ReopenIfMoved(); reopened.Failed()) return reopened;
    }
    if (m_autoUpdateSchema) {
        for (size_t i = 0; i < states.size(); ++i) {
            PersistentState& state = StateAt(states, i);
            com_ptr<abi::IMetadataClass> metadata = state.Metadata();
            MetadataClass* metadataClass = ImplementationOf<MetadataClass>(Platform::CheckPointer(metadata.get()));
            if (Outcome failure = EnsureTable(*metadataClass); failure.Failed()) return failure;
        }
    }

    Outcome outcome = ExecuteNonQuery(*this, kBegin);
    if (outcome.Failed()) return outcome;
    TransactionGuard transaction(*this);
    {
        SaveStatements statements;
        for (size_t i = 0; i < states.size(); ++i) {
            Outcome failure = Write(*this, StateAt(states, i), statements);
            if (failure.Failed()) {
                statements.FinalizeAll();
                transaction.Abandon();
                return failure;
            }
        }
    }

    outcome = ExecuteNonQuery(*this, kCommit);
    // A commit the engine refused (a reader holding the file, say) leaves the transaction open:
    // roll it back so that its rows are not seen by later reads nor block later saves.
    if (outcome.Failed())
        transaction.Abandon();
    else
        transaction.Committed();
    return outcome;
}

}  // namespace MorvaneData::Storage::impl
