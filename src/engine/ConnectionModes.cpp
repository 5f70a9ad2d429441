#include "engine/ConnectionModes.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "engine/Statement.h"

namespace MorvaneData::Storage::impl {

void ApplyBusyTimeout(sqlite3* connection, int32_t milliseconds) noexcept { sqlite3_busy_timeout(connection, milliseconds); }

namespace {

bool NamesWriteAheadLog(std::u16string_view mode) {
    return mode.size() == 3 && (mode[0] | 0x20) == u'w' && (mode[1] | 0x20) == u'a' && (mode[2] | 0x20) == u'l';
}

// The pragma answers the mode the file is in afterwards: "wal" on success, the old mode when the
// file system cannot give the log its shared memory (or the file is temporary).
int RunJournalModePragma(sqlite3* connection, std::u16string* mode) {
    Statement statement;
    int code = statement.Prepare(connection, u"PRAGMA journal_mode = WAL");
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(statement.get());
    if (code != SQLITE_ROW) {
        statement.Finalize();
        if (code != SQLITE_DONE) return code;
        mode->assign(u"unknown");
        return SQLITE_CANTOPEN;
    }
    auto answer = static_cast<const char16_t*>(sqlite3_column_text16(statement.get(), 0));
    std::u16string_view got = answer ? std::u16string_view(answer) : std::u16string_view();
    bool entered = NamesWriteAheadLog(got);
    if (!entered) mode->assign(got.empty() ? std::u16string_view(u"unknown") : got);
    statement.Finalize();
    return entered ? SQLITE_OK : SQLITE_CANTOPEN;
}

}  // namespace

// While another connection changes the file's mode (or recovers its log), the pragma can be
// refused with SQLITE_BUSY without the engine's busy handler ever running: it is tried again
// here, as the handler would, until the timeout has passed.
int EnterWriteAheadLog(sqlite3* connection, int32_t timeoutMilliseconds, std::u16string* mode) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    int pause = 1;
    for (;;) {
        int code = RunJournalModePragma(connection, mode);
        if ((code & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return code;
        sqlite3_sleep(pause);
        pause = std::min(pause * 2, 25);
    }
}

int ReadJournalMode(sqlite3* connection, bool* writeAheadLog) {
    *writeAheadLog = false;
    Statement statement;
    int code = statement.Prepare(connection, u"PRAGMA journal_mode");
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) {
        auto answer = static_cast<const char16_t*>(sqlite3_column_text16(statement.get(), 0));
        *writeAheadLog = answer && NamesWriteAheadLog(answer);
        code = SQLITE_OK;
    }
    statement.Finalize();
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

int ApplySynchronousLevel(sqlite3* connection, bool writeAheadLog) {
    Statement statement;
    int code = statement.Prepare(connection, writeAheadLog ? u"PRAGMA synchronous = FULL" : u"PRAGMA synchronous = EXTRA");
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(statement.get());
    statement.Finalize();
    return code == SQLITE_DONE || code == SQLITE_ROW ? SQLITE_OK : code;
}

}  // namespace MorvaneData::Storage::impl
