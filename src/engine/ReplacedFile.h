// Letting go of a file that a connection keeps open after another file took its path (renamed
// over it) or the path was removed. In write-ahead log mode the file's log and its index are
// found by name beside the path, not through the file: closing the connection then leaves them
// there (the engine neither folds a moved file's log back nor deletes it), and the next open of
// the path reads them as the new file's, bringing the old file's pages back over the new one's.
#pragma once

#include <sqlite3.h>

#include <string>

#include "engine/Outcome.h"

namespace MorvaneData::Storage::impl {

// Prepares a connection whose file was replaced to be closed without leaving anything of its
// log for the file now at the path: in write-ahead log mode it takes the old file for itself
// alone and folds the whole log into it (the old file, reached through the open handle), leaving
// the log empty. Nothing is deleted by name: the names may belong to the new file by now.
// Fails with code 14 naming path when another connection (of any process) still has the old
// file open, so that more of the old file's log may come after this one has gone, and with the
// engine's code when the engine fails; the connection is then left as it was, and must stay
// open. Does nothing in the rollback journal, where nothing is left beside the path between
// operations.
Outcome EmptyLogOfReplacedFile(sqlite3* connection, const std::string& path);

}  // namespace MorvaneData::Storage::impl
