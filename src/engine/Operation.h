// Operation: what the work of one operation of a Database is given (Save, Read, EnsureTable):
// the open connection, the schema cache of its file, the settings the operation runs under and
// its control (cancel and progress; see OperationControl.h).
// Made by the operation's frame, under the Database's lock, and valid until the frame ends.
#pragma once

namespace MorvaneData::Storage::impl {

class Connection;
class OperationControl;
class SchemaCache;

struct Operation {
    Connection& connection;
    SchemaCache& schema;
    // Whether the operation first makes sure the table of every class it meets is complete.
    bool autoUpdateSchema;
    OperationControl& control;
};

}  // namespace MorvaneData::Storage::impl
