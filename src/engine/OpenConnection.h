// Opening the engine's connection for a Database.
#pragma once

#include <sqlite3.h>

#include "Platform/String.h"

namespace MorvaneData::Storage::impl {

// Opens (or makes) the database at path for reading and writing, as sqlite3_open16 does: a new
// file stores its text as UTF-16. The connection is opened without SQLite's own lock around each
// call, since the Database's operation lock already lets one thread at a time use it. Returns
// the engine's code; *connection is set (even on failure) as sqlite3_open16 sets it.
int OpenConnection(const Platform::String& path, sqlite3** connection);

}  // namespace MorvaneData::Storage::impl
