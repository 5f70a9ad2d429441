#include "engine/ReplacedFile.h"

#include "engine/ConnectionModes.h"
#include "engine/Statement.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

namespace {

int Run(sqlite3* connection, const char16_t* text) {
    Statement statement;
    int code = statement.Prepare(connection, text);
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(statement.get());
    statement.Finalize();
    return code == SQLITE_DONE || code == SQLITE_ROW ? SQLITE_OK : code;
}

// The failure of code: the replaced file when the engine was busy (another connection has the
// old file open), else the engine's code and message. Made before anything else runs on the
// connection, so that the message is the failing step's.
Outcome Refusal(sqlite3* connection, int code, const std::string& path) {
    if ((code & 0xFF) == SQLITE_BUSY) return Outcome::FileReplaced(path);
    return Outcome::Engine(connection, code, ResultText::kCreateConnection);
}

// In exclusive locking mode a transaction takes the file's EXCLUSIVE lock and keeps it after it
// ends. In write-ahead log mode every other open connection to the file holds a SHARED lock on
// it for as long as it is open, so the lock is granted only when no other connection has the
// file open; and while it is held, none can write to the log.
Outcome TakeFileForItself(sqlite3* connection, const std::string& path) {
    int code = Run(connection, u"PRAGMA locking_mode = EXCLUSIVE");
    if (code == SQLITE_OK) code = Run(connection, u"BEGIN IMMEDIATE");
    if (code == SQLITE_OK) code = Run(connection, u"COMMIT");
    if (code == SQLITE_OK) return {};
    Outcome refused = Refusal(connection, code, path);
    if (!sqlite3_get_autocommit(connection)) Run(connection, u"ROLLBACK");
    Run(connection, u"PRAGMA locking_mode = NORMAL");  // the connection stays as it was
    return refused;
}

}  // namespace

Outcome EmptyLogOfReplacedFile(sqlite3* connection, const std::string& path) {
    bool writeAheadLog = false;
    if (int code = ReadJournalMode(connection, &writeAheadLog); code != SQLITE_OK) return Refusal(connection, code, path);
    if (!writeAheadLog) return {};
    if (Outcome refused = TakeFileForItself(connection, path); refused.Failed()) return refused;
    // Every frame goes into the old file through its open handle, and the log is cut to nothing,
    // so that no frame is left for the file now at the path.
    int code = sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (code == SQLITE_OK) return {};
    Outcome refused = Refusal(connection, code, path);
    Run(connection, u"PRAGMA locking_mode = NORMAL");  // kept open: closing it is not safe yet
    return refused;
}

}  // namespace MorvaneData::Storage::impl
