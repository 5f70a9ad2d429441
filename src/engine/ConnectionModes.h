// What a Database sets on each connection it opens beyond the engine's defaults: how long it
// waits for another connection's lock, and the file's journal mode.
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

}  // namespace MorvaneData::Storage::impl
