#include "engine/Connection.h"

#include <sys/stat.h>

#include "base/Surrogates.h"
#include "engine/ConnectionModes.h"
#include "engine/ReplacedFile.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

namespace {

constexpr const char16_t* kRollback = u"rollback";

bool HoldsADatabase(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// The engine's code; *connection is set (even on failure) as sqlite3_open16 sets it.
int OpenHandle(const Platform::String& path, sqlite3** connection) {
    // sqlite3_open16 cannot leave out SQLite's serialized mode (a mutex taken and given back in
    // every call). A path that UTF-8 cannot carry still goes through it, so that it names the
    // same file as before.
    if (!IsWellFormedUtf16(path.view())) return sqlite3_open16(path.data(), connection);

    std::string utf8 = path.ToUtf8();
    bool made = !HoldsADatabase(utf8);
    int code = sqlite3_open_v2(utf8.c_str(), connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // sqlite3_open_v2 would make the file's text UTF-8; the library's files are UTF-16, as
    // sqlite3_open16 makes them. (On a file that has tables the pragma changes nothing.)
    if (code == SQLITE_OK && made) code = sqlite3_exec(*connection, "PRAGMA encoding = 'UTF-16'", nullptr, nullptr, nullptr);
    return code;
}

}  // namespace

Outcome Connection::Open(const Platform::String& path, int32_t busyTimeout) {
    int code = OpenHandle(path, &m_handle);
    if (code != SQLITE_OK) {
        Outcome failure = Error(code, ResultText::kCreateConnection);
        sqlite3_close(std::exchange(m_handle, nullptr));
        return failure;
    }
    // A double-quoted name that matches no column must fail, not turn into a string.
    sqlite3_db_config(m_handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(m_handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    ApplyBusyTimeout(m_handle, busyTimeout);
    return {};
}

Outcome Connection::EnterWriteAheadLog(int32_t busyTimeout) {
    std::u16string mode;
    int code = impl::EnterWriteAheadLog(m_handle, busyTimeout, &mode);
    if (code == SQLITE_OK) return {};
    Outcome failure = !mode.empty() ? Outcome::JournalModeKept(code, mode) : Error(code, ResultText::kCreateConnection);
    Drop();
    return failure;
}

Outcome Connection::FollowJournalMode(bool inWriteAheadLog) {
    int code = inWriteAheadLog ? SQLITE_OK : ReadJournalMode(m_handle, &inWriteAheadLog);
    if (code == SQLITE_OK) code = ApplySynchronousLevel(m_handle, inWriteAheadLog);
    if (code == SQLITE_OK) return {};
    Outcome failure = Error(code, ResultText::kCreateConnection);
    Drop();
    return failure;
}

Outcome Connection::LetGoOfReplacedFile(const std::string& path) {
    if (Outcome refused = EmptyLogOfReplacedFile(m_handle, path); refused.Failed()) return refused;
    Drop();
    return {};
}

void Connection::BusyTimeout(int32_t milliseconds) noexcept {
    if (m_handle) ApplyBusyTimeout(m_handle, milliseconds);
}

Outcome Connection::Exec(std::u16string text) {
    Statement statement;
    int code = Prepare(statement, text.c_str());
    if (code != SQLITE_OK) return Error(code, std::u16string(ResultText::kExecuteNonQueryPrepare) + text);
    code = sqlite3_step(statement.get());
    statement.Finalize();
    if (code == SQLITE_OK || code == SQLITE_DONE) return {};
    return Error(code, std::u16string(ResultText::kExecuteNonQueryStep) + text);
}

Outcome Connection::ExecKept(std::u16string_view text) {
    int code = SQLITE_OK;
    std::unique_ptr<KeptStatement> kept = TakeStatement(text, code);
    if (!kept) return Error(code, std::u16string(ResultText::kExecuteNonQueryPrepare) + std::u16string(text));
    code = sqlite3_step(kept->statement.get());
    if (code == SQLITE_OK || code == SQLITE_DONE) {
        // Reset now, as finalizing would: the connection's message is no longer the step's.
        sqlite3_reset(kept->statement.get());
        KeepStatement(std::move(kept));
        return {};
    }
    kept.reset();
    return Error(code, std::u16string(ResultText::kExecuteNonQueryStep) + std::u16string(text));
}

std::unique_ptr<KeptStatement> Connection::TakeStatement(std::u16string_view text, int& code) {
    code = SQLITE_OK;
    if (std::unique_ptr<KeptStatement> kept = m_kept.Take(text)) {
        kept->reused = true;
        return kept;
    }
    auto made = std::make_unique<KeptStatement>();
    made->text = text;
    code = Prepare(made->statement, made->text.c_str());
    if (code != SQLITE_OK) return nullptr;
    return made;
}

void Connection::Close(Outcome& outcome) {
    m_kept.Clear();
    if (!m_handle) return;
    int code = sqlite3_close(m_handle);
    if (code != SQLITE_OK) {
        if (!outcome.Failed()) outcome = Error(code, ResultText::kClose);
        sqlite3_close_v2(m_handle);
    }
    m_handle = nullptr;
}

TransactionGuard::TransactionGuard(Connection& connection) : m_connection(connection) {
    int code = SQLITE_OK;
    try {
        m_rollback = connection.TakeStatement(kRollback, code);
    } catch (...) {
        // Without memory for it, Abandon runs the rollback as Exec runs it.
    }
}

void TransactionGuard::Abandon() noexcept {
    m_open = false;
    sqlite3* handle = m_connection.Handle();
    if (sqlite3_get_autocommit(handle)) return;  // the engine already rolled back
    if (sqlite3_stmt* rollback = m_rollback ? m_rollback->statement.get() : nullptr) {
        sqlite3_step(rollback);
        sqlite3_reset(rollback);
    }
    if (!sqlite3_get_autocommit(handle)) {
        // It belongs to the handle that may be dropped below.
        m_rollback.reset();
        try {
            m_connection.Exec(kRollback);
        } catch (...) {
            // Running out of memory for the result must not end the process mid-unwind.
        }
    }
    if (!sqlite3_get_autocommit(handle)) m_connection.Drop();
}

}  // namespace MorvaneData::Storage::impl
