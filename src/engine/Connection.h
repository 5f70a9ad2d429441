// Connection: the engine's handle to one database file, and what the operations do with it
// (prepare, run a statement that returns no row, report a failure, end a transaction). A
// Database has one, opened on demand by its operations; the workers of an operation get it and
// never the Database. Not thread-safe: the Database's lock lets one operation at a time use it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/String.h"
#include "engine/Outcome.h"
#include "engine/Statement.h"
#include "engine/StatementCache.h"

namespace MorvaneData::Storage::impl {

class Connection {
public:
    Connection() noexcept = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Drop(); }

    bool IsOpen() const noexcept { return m_handle != nullptr; }
    sqlite3* Handle() const noexcept { return m_handle; }

    // Opens (or makes) the database at path for reading and writing, as sqlite3_open16 does: a
    // new file stores its text as UTF-16. The connection is opened without SQLite's own lock
    // around each call, since the Database's lock already lets one thread at a time use it. It
    // fails on a double-quoted name that matches no column, and waits busyTimeout milliseconds
    // for another connection's lock. A failure closes it again: a failed handle would answer
    // every later operation with the same failure.
    Outcome Open(const Platform::String& path, int32_t busyTimeout);
    // Puts the open file in write-ahead log mode; a failure closes the connection.
    Outcome EnterWriteAheadLog(int32_t busyTimeout);
    // Sets the synchronous level that makes every commit durable in the mode the open file is in
    // (read from the file unless it is known to be in the log); a failure closes the connection,
    // which must not save at the engine's default level.
    Outcome FollowJournalMode(bool inWriteAheadLog);
    // Closes a connection whose file another file has replaced at path (or whose path is gone)
    // so that nothing of the old file's log is left for the new one. Fails, with the connection
    // left open, when that cannot be sure: code 14 naming path while another connection still
    // has the old file open, the engine's code when the engine fails.
    Outcome LetGoOfReplacedFile(const std::string& path);
    // Waits up to milliseconds for a lock another connection holds, from now on.
    void BusyTimeout(int32_t milliseconds) noexcept;

    // Compiles the first statement of text into statement; the engine's code.
    int Prepare(Statement& statement, const char16_t* text) const noexcept { return statement.Prepare(m_handle, text); }
    // Runs the first statement of text, which must return no row.
    Outcome Exec(std::u16string text);
    // Exec for a statement run again and again (begin, commit): compiled once and kept. A
    // failed one is finalized, as Exec's statement is.
    Outcome ExecKept(std::u16string_view text);
    // The kept statement of text, compiled now when none is kept; null, with the engine's code
    // in code, when it does not compile.
    std::unique_ptr<KeptStatement> TakeStatement(std::u16string_view text, int& code);
    // Keeps a statement taken from this connection for the next TakeStatement of its text.
    void KeepStatement(std::unique_ptr<KeptStatement> kept) noexcept { m_kept.Keep(std::move(kept)); }
    // The failure of a step: the engine's code, the step's tag, the connection's current message.
    Outcome Error(int code, std::u16string_view tag) const { return Outcome::Engine(m_handle, code, tag); }

    // Closes the connection at the end of an operation. A failure to close becomes outcome,
    // unless outcome holds a failure already; the handle is handed to the engine to free once
    // whatever holds it is gone, rather than leaked.
    void Close(Outcome& outcome);
    // Closes the connection at once (its outcome ignored); the next operation opens again.
    void Drop() noexcept {
        m_kept.Clear();
        if (m_handle) sqlite3_close_v2(std::exchange(m_handle, nullptr));
    }

private:
    sqlite3* m_handle = nullptr;
    StatementCache m_kept;  // every statement in it belongs to m_handle
};

// Ends the transaction a save began, after a failure or on an exceptional way out; its own
// outcome is not reported. The rollback is prepared before the writes begin, so that it needs
// no new statement when memory is short. When the engine still holds the transaction after it
// (and after a second try), the connection is dropped: the next operation then opens afresh
// instead of inheriting unsaved rows and the file's lock.
class TransactionGuard {
public:
    explicit TransactionGuard(Connection& connection);
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard() {
        if (m_open) Abandon();
        m_connection.KeepStatement(std::move(m_rollback));
    }
    void Committed() noexcept { m_open = false; }
    void Abandon() noexcept;

private:
    Connection& m_connection;
    std::unique_ptr<KeptStatement> m_rollback;
    bool m_open = true;
};

}  // namespace MorvaneData::Storage::impl
