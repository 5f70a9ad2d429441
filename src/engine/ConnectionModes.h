// What a Database sets on each connection it opens beyond the engine's defaults: how long it
// waits for another connection's lock, the file's journal mode, and the synchronous level that
// makes a commit durable in that mode.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace MorvaneData::Storage::impl {

// Waits up to milliseconds for a lock another connection holds (0: fails at once with
// SQLITE_BUSY). The engine's handler runs only while a lock is refused, so an uncontended
// connection pays nothing for it.
void ApplyBusyTimeout(sqlite3* connection, int32_t milliseconds) noexcept;

// Puts the file in write-ahead log mode. Returns the engine's code, *mode left empty, when the
// pragma itself fails; SQLITE_CANTOPEN with the name of the mode the file stayed in, in *mode,
// when the engine refused the change. A busy file is waited for up to timeoutMilliseconds.
int EnterWriteAheadLog(sqlite3* connection, int32_t timeoutMilliseconds, std::u16string* mode);

// Whether the file is in write-ahead log mode, as the engine answers "PRAGMA journal_mode" (it
// reads the file's header to answer). The engine's code.
int ReadJournalMode(sqlite3* connection, bool* writeAheadLog);

// Sets the level at which a commit that returned is on the disk in the file's journal mode:
// EXTRA in the rollback journal, FULL in the log. The build's default, FULL, deletes the rollback
// journal without syncing its folder, so a power cut can bring the journal back, and the next
// open then rolls the acknowledged commit away. In the log FULL syncs it at every commit, which
// is all a commit needs there. The engine's code.
int ApplySynchronousLevel(sqlite3* connection, bool writeAheadLog);

}  // namespace MorvaneData::Storage::impl
