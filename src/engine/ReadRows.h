// The read worker: runs one query and makes one state per row.
#pragma once

#include "Platform/String.h"
#include "Platform/com_ptr.h"
#include "engine/Database.h"
#include "engine/Outcome.h"

namespace MorvaneData::Storage::impl {

// Runs the first statement of sql with parameters bound by position (the first to parameter 1)
// and returns the rows as states of metadataClass, which gains a member for each result column
// that no member describes; without a class, of a new class with the empty name. Needs the
// connection open. The rows go to rows, which stays null when there is none.
Outcome ReadWorker(Database& database, const Platform::String& sql, const ObjectList& parameters,
                   abi::IMetadataClass* metadataClass, Platform::com_ptr<StateVector>& rows);

}  // namespace MorvaneData::Storage::impl
