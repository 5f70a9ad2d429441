// The read worker: runs one query and makes one state per row.
#pragma once

#include "Platform/String.h"
#include "Platform/com_ptr.h"
#include "engine/Database.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

// Runs the first statement of sql with parameters bound by position (the first to parameter 1)
// and returns the rows as states of metadataClass, which gains a member for each result column
// that no member describes; without a class, of a new class with the empty name. Needs the
// connection open. No row: the shared success result.
Platform::com_ptr<ResultInfo> ReadWorker(Database& database, const Platform::String& sql, const ObjectList& parameters,
                                         abi::IMetadataClass* metadataClass);

}  // namespace MorvaneData::Storage::impl
