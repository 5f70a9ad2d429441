// Saving: the states of one save are written in one transaction, committed together or
// rolled back together; each state is an insert, an update under the version check, or a
// delete by key. Long runs of inserts or deletes of one class share several-row statements,
// with every outcome as if each state had its own.
#pragma once

#include <atomic>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "engine/Connection.h"
#include "engine/Outcome.h"
#include "engine/Schema.h"

namespace MorvaneData::Storage::impl {

class PersistentState;
using StateList = std::vector<Platform::com_ptr<abi::IPersistentState>>;

// Whether any of states is New, Modified or Deleted: a save of none of them reaches no file.
bool WritesAnything(const StateList& states);

// Writes states on the open connection in one transaction. With autoUpdateSchema, first makes
// sure the table of every state's class is complete.
Outcome Save(Connection& connection, SchemaCache& schema, bool autoUpdateSchema, const StateList& states);

// Test hook: when set, runs after a state's values are read and before they are bound.
inline std::atomic<void (*)(PersistentState&)> TEST_valuesRead{nullptr};

}  // namespace MorvaneData::Storage::impl
