// Reading: runs one query and makes one state per row, or hands each row's cells to a sink.
#pragma once

#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"
#include "engine/Connection.h"
#include "engine/Operation.h"
#include "engine/Outcome.h"
#include "engine/Schema.h"

namespace MorvaneData::Storage::impl {

using ObjectList = std::vector<Platform::com_ptr<Platform::abi::IInspectable>>;

// Runs the first statement of sql with parameters bound by position (the first to parameter 1)
// and returns the rows as states of metadataClass, which gains a member for each result column
// that no member describes; without a class, of a new class with the empty name. Needs the
// operation's connection open. With the operation's autoUpdateSchema, first makes sure the
// class's table is complete. The rows go to rows, which stays null when there is none.
Outcome Read(const Operation& operation, const Platform::String& sql, const ObjectList& parameters, abi::IMetadataClass* metadataClass,
             Platform::com_ptr<StateVector>& rows);

// What a row sink's S_FALSE does: nothing more than S_OK (ReadCells, ReadCells2), or end the
// read there as a success (ReadCells3).
enum class SinkStop { Never, OnFalse };

// Read's query, its class and its failures, with each row handed to sink as its cells instead of
// a state (see abi::IDatabase3::ReadCells). With a columns sink, the result's columns go to it
// first, also when no row comes back (see abi::IDatabase5::ReadCells2); columns may be null. A
// failure of either sink is thrown as its HRESULT.
Outcome ReadCells(const Operation& operation, const Platform::String& sql, const ObjectList& parameters, abi::IMetadataClass* metadataClass,
                  abi::ColumnSink columns, abi::RowSink sink, void* context, SinkStop stop = SinkStop::Never);

}  // namespace MorvaneData::Storage::impl
