#include "engine/Read.h"

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Platform/Object.h"
#include "Platform/abi_component.h"
#include "engine/Bind.h"
#include "engine/OperationControl.h"
#include "engine/Statement.h"
#include "engine/StoredGuid.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/Results.h"
#include "records/RowBlock.h"
#include "records/SharedBoxes.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;

namespace {

// The engine answers a column name, a TEXT cell or a BLOB cell with null only when it ran out
// of memory; the functions that read them then return false, and the read fails with the
// engine's out-of-memory code instead of reading an empty value.

// How a member's type name boxes INTEGER and BLOB cells (the storage class decides first):
// Int64 for the 64-bit names; Boolean; Int32 for any other name, a 64-bit box for a cell that
// does not fit 32 bits; Guid boxes a 16-byte BLOB as a Guid (every other BLOB, and an INTEGER
// cell, reads as for any name). The names are tested in this order.
enum class MemberKind { Int32, Int64, Boolean, Guid };

MemberKind MemberKindOf(const MetadataMember& member) {
    std::u16string_view typeName = member.TypeName().view();
    if (typeName == u"System.Int64" || typeName == u"System.DateTime" || typeName == u"System.TimeSpan") return MemberKind::Int64;
    if (typeName == u"System.Boolean") return MemberKind::Boolean;
    if (typeName == u"System.Guid") return MemberKind::Guid;
    return MemberKind::Int32;
}

// A member of the run's class, with how its cells are boxed.
struct MemberPlan {
    com_ptr<MetadataMember> member;
    MemberKind kind;
};

// What a read does with every row, worked out once from the result's columns and the class:
// the members in order, and for each column the position of the member that receives it (the
// last member of the column's name), or none.
struct ReadPlan {
    std::vector<MemberPlan> members;
    std::vector<int> receiver;  // by column
};

com_ptr<MetadataClass> ClassForRun(abi::IMetadataClass* given) {
    if (given) return com_ptr<MetadataClass>::wrap(ImplementationOf<MetadataClass>(given));
    return com_ptr<MetadataClass>::attach(new MetadataClass(String(u"")));
}

// Column name -> position; a repeated name keeps its last column. False when the engine ran
// out of memory for a name (the engine clears its own out-of-memory state when it hands one
// out, so only the null tells).
bool PlanRead(sqlite3_stmt* statement, MetadataClass& metadataClass, int columnCount, ReadPlan& plan) {
    std::map<std::u16string, int, std::less<>> columns;
    for (int k = 0; k < columnCount; ++k) {
        auto chars = static_cast<const char16_t*>(sqlite3_column_name16(statement, k));
        if (!chars) return false;
        std::u16string name = chars;
        if (metadataClass.IndexOfMember(name) == MetadataClass::kNotFound)
            metadataClass.AddMember(String(u""), String(name), true, false, false);
        columns[name] = k;
    }
    plan.receiver.assign(static_cast<size_t>(columnCount), -1);
    for (uint32_t position = 0; position < metadataClass.MemberCount(); ++position) {
        com_ptr<MetadataMember> member = metadataClass.MemberAt(position);
        auto column = columns.find(member->Name().view());
        if (column != columns.end()) plan.receiver[static_cast<size_t>(column->second)] = static_cast<int>(position);
        MemberKind kind = MemberKindOf(*member);
        plan.members.push_back({std::move(member), kind});
    }
    return true;
}

// What a row's cell becomes: nothing (SQL NULL, or a column no member receives), a box shared
// across the read, a box of the row's own with this payload in the row block, or (a byte array,
// whose size the block cannot plan for by kind) a box of its own allocation.
struct Cell {
    enum class Kind { None, Shared, Own, Alone } kind = Kind::None;
    sqlite3_value* value = nullptr;  // the column's, valid until the statement steps again
    Platform::abi::BoxPayload payload{};
    std::u16string_view chars;  // a text cell's, as the statement holds it
    uint32_t boxSize = 0;       // the room an Own box takes in the row block, with its text's
    BlockText text;             // a text cell's, as the row block takes it (TextCell::ForBlock)
};

// An INTEGER cell: every bit of it. A member of a 32-bit kind gets a 64-bit box for a value
// that does not fit, never its low bits; a Boolean is true for any value but 0.
void DescribeInteger(int64_t value, MemberKind kind, Cell& cell) {
    switch (kind) {
    case MemberKind::Int64:
        cell.payload.type = Platform::abi::TypeCode::Int64;
        cell.payload.int64 = value;
        return;
    case MemberKind::Boolean:
        cell.payload.type = Platform::abi::TypeCode::Boolean;
        cell.payload.boolean = value != 0;
        cell.kind = Cell::Kind::Shared;
        return;
    case MemberKind::Int32:
    case MemberKind::Guid:
        if (value < INT32_MIN || value > INT32_MAX) {
            cell.payload.type = Platform::abi::TypeCode::Int64;
            cell.payload.int64 = value;
            return;
        }
        cell.payload.type = Platform::abi::TypeCode::Int32;
        cell.payload.int32 = static_cast<int32_t>(value);
        if (SharedBoxes::Covers(cell.payload.int32)) cell.kind = Cell::Kind::Shared;
        return;
    }
}

// A BLOB cell: a byte array (its bytes borrowed from the engine until the row's boxes are
// made), or a Guid for 16 bytes into a Guid member. False when the engine ran out of memory.
bool DescribeBlob(sqlite3_stmt* statement, int column, MemberKind kind, Cell& cell) {
    const void* data = sqlite3_column_blob(statement, column);
    auto length = static_cast<uint32_t>(sqlite3_column_bytes(statement, column));
    // A zero-length BLOB comes without data; a longer one only when memory ran out.
    if (!data && length > 0) return false;
    if (kind == MemberKind::Guid && length == 16) {
        cell.payload.type = Platform::abi::TypeCode::Guid;
        cell.payload.guid = GuidOfStored(static_cast<const unsigned char*>(data));
        return true;
    }
    cell.kind = Cell::Kind::Alone;
    cell.payload.type = Platform::abi::TypeCode::UInt8Array;
    cell.payload.bytes = {static_cast<const uint8_t*>(data), length};
    return true;
}

// How a text cell is kept: planned for a row block (see BlockText), or only as the statement
// holds it.
enum class TextCell { ForBlock, AsHeld };

// The cell of column as its member's kind asks. False when the engine ran out of memory. One of
// each for the two row loops: it runs for every cell read.
template <TextCell Text> bool DescribeCell(sqlite3* connection, sqlite3_stmt* statement, int column, MemberKind memberKind, Cell& cell) {
    cell.kind = Cell::Kind::Own;
    if constexpr (Text == TextCell::ForBlock) cell.text.Clear();
    switch (sqlite3_value_type(cell.value)) {
    case SQLITE_INTEGER: DescribeInteger(sqlite3_value_int64(cell.value), memberKind, cell); return true;
    case SQLITE_BLOB: return DescribeBlob(statement, column, memberKind, cell);
    case SQLITE_FLOAT:
        cell.payload.type = Platform::abi::TypeCode::Double;
        cell.payload.float64 = sqlite3_value_double(cell.value);
        return true;
    case SQLITE_TEXT: {
        // The whole text, U+0000 included; an empty text boxes as the empty string.
        auto chars = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
        if (!chars && sqlite3_errcode(connection) == SQLITE_NOMEM) return false;
        if (!chars) chars = u"";
        // The length of the text just made UTF-16, read off the column's value without finding
        // the column again.
        cell.chars = std::u16string_view(chars, static_cast<size_t>(sqlite3_value_bytes16(cell.value)) / sizeof(char16_t));
        cell.payload.type = Platform::abi::TypeCode::String;
        if constexpr (Text == TextCell::ForBlock) cell.text.Plan(cell.chars, cell.payload);
        else cell.payload.string = nullptr;
        return true;
    }
    default: break;
    }
    cell.kind = Cell::Kind::None;
    return true;
}

// The room a box of each kind takes in a row block, asked of the platform once per kind and
// read: the cells of a read repeat a handful of kinds row after row.
class BoxSizes {
public:
    uint32_t Of(Platform::abi::TypeCode type) {
        auto code = static_cast<size_t>(type);
        if (code >= std::size(m_sizes)) return Platform::abi::PlatformBoxSize(type);
        if (m_sizes[code] == 0) m_sizes[code] = Platform::abi::PlatformBoxSize(type);
        return m_sizes[code];
    }

private:
    uint32_t m_sizes[32] = {};  // by type code; 0 until asked
};

// What every row of one read uses: the plan, the boxes shared between rows, the buffers of the
// row being read.
struct ReadContext {
    sqlite3* connection;
    sqlite3_stmt* statement;
    MetadataClass& metadataClass;
    const ReadPlan& plan;
    SharedBoxes shared;
    BoxSizes boxSizes;
    RowMemory::Reserve memory;
    std::vector<Cell> cells;  // by column
    PendingElements<abi::IPersistentValue> values;
};

// One row: a state of status Unchanged with one value per member, in member order, all in one
// row block with the boxes of the row's own. The cells are read first, to size the block.
// False when the engine ran out of memory for a cell; nothing of the row is made then.
bool ReadRow(ReadContext& read, PendingElements<abi::IPersistentState>& rows) {
    uint32_t boxBytes = 0, ownObjects = 0;
    for (size_t k = 0; k < read.plan.receiver.size(); ++k) {
        int column = static_cast<int>(k);
        Cell& cell = read.cells[k];
        cell.kind = Cell::Kind::None;
        int receiver = read.plan.receiver[k];
        if (receiver < 0) continue;  // an earlier column of a repeated name: nothing receives it
        // The column's value as the statement holds it, read for its type and any number in it
        // (which needs no memory; texts and BLOBs are asked of the statement). The read is the
        // connection's only user meanwhile, as an unprotected value asks.
        cell.value = sqlite3_column_value(read.statement, column);
        if (!DescribeCell<TextCell::ForBlock>(read.connection, read.statement, column,
                                              read.plan.members[static_cast<size_t>(receiver)].kind, cell))
            return false;
        if (cell.kind == Cell::Kind::Own) {
            cell.boxSize = read.boxSizes.Of(cell.payload.type) + cell.text.stringSize;
            boxBytes += cell.boxSize;
            ownObjects += cell.text.stringSize > 0 ? 2 : 1;
        }
    }

    read.values.Release();
    auto memberCount = static_cast<uint32_t>(read.plan.members.size());
    // The values, the boxes and texts, the vector, the state.
    RowBlockMaker block(memberCount, boxBytes, memberCount + ownObjects + 2, read.memory);
    for (uint32_t i = 0; i < read.plan.members.size(); ++i) {
        auto value = com_ptr<PersistentValue>::attach(block.PlaceValue(i));
        value->FillMember(read.plan.members[i].member.get());
        read.values.Add(std::move(value));
    }
    uint32_t boxOffset = 0;
    for (size_t k = 0; k < read.plan.receiver.size(); ++k) {
        Cell& cell = read.cells[k];
        if (cell.kind == Cell::Kind::None) continue;
        com_ptr<Platform::abi::IInspectable> boxed;
        if (cell.kind == Cell::Kind::Shared) {
            boxed = read.shared.For(cell.payload);
        } else if (cell.kind == Cell::Kind::Alone) {
            Platform::CheckHResult(Platform::abi::PlatformCreateBox(&cell.payload, Platform::impl::CurrentModule(), boxed.put()));
        } else {
            boxed = block.PlaceBox(boxOffset, cell.text, cell.payload);
            boxOffset += cell.boxSize;
        }
        auto* value = static_cast<PersistentValue*>(read.values[static_cast<size_t>(read.plan.receiver[k])]);
        value->FillValue(std::move(boxed));
    }
    com_ptr<Platform::abi::IInspectable> made = read.values.HandOver(
        [&](uint32_t count, abi::IPersistentValue** items) { return block.PlaceVector(count, items); });
    // The platform hands out the new vector as its IVector of the element asked for.
    auto values = com_ptr<ValueVector>::attach(reinterpret_cast<ValueVector*>(made.detach()));
    rows.Add(com_ptr<abi::IPersistentState>::attach(block.PlaceState(static_cast<abi::IMetadataClass*>(&read.metadataClass),
                                                                     static_cast<int32_t>(abi::PersistentStatus::Unchanged),
                                                                     std::move(values))));
    return true;
}

// Both row loops look for a cancel before each row, and once the last step has returned let the
// read pass the point of any cancel (a cancel that came first ends it Canceled after all).
Outcome ReadRows(Connection& connection, Statement& statement, MetadataClass& metadataClass, const ReadPlan& plan,
                 OperationControl& control, com_ptr<StateVector>& made) {
    ReadContext read{connection.Handle(), statement.get(), metadataClass, plan, {}, {}, {}, {}, {}};
    read.cells.resize(plan.receiver.size());
    read.values.Reserve(plan.members.size());
    PendingElements<abi::IPersistentState> rows;
    int code;
    uint64_t index = 0;
    do {
        if (!control.NextRow(index++, true)) return Outcome::Canceled();
        if (!ReadRow(read, rows)) return connection.Error(SQLITE_NOMEM, ResultText::kReadData);
    } while ((code = sqlite3_step(statement.get())) == SQLITE_ROW);
    statement.Finalize();
    if (code != SQLITE_DONE) return connection.Error(code, ResultText::kReadData);
    if (!control.BeginCommit()) return Outcome::Canceled();
    made = rows.MakeVector();
    return {};
}

// Each row as its cells, one per member (Empty where no column fills it), handed to sink; with
// SinkStop::OnFalse, until the sink answers S_FALSE.
Outcome SinkRows(Connection& connection, Statement& statement, const ReadPlan& plan, OperationControl& control, abi::RowSink sink,
                 void* context, SinkStop stop) {
    std::vector<abi::RowCell> row(plan.members.size());
    Cell cell;
    int code;
    uint64_t index = 0;
    do {
        if (!control.NextRow(index++, true)) return Outcome::Canceled();
        for (abi::RowCell& out : row) out = abi::RowCell{};
        for (size_t k = 0; k < plan.receiver.size(); ++k) {
            int receiver = plan.receiver[k];
            if (receiver < 0) continue;
            auto column = static_cast<int>(k);
            cell.value = sqlite3_column_value(statement.get(), column);
            if (!DescribeCell<TextCell::AsHeld>(connection.Handle(), statement.get(), column,
                                                plan.members[static_cast<size_t>(receiver)].kind, cell))
                return connection.Error(SQLITE_NOMEM, ResultText::kReadData);
            if (cell.kind == Cell::Kind::None) continue;
            abi::RowCell& out = row[static_cast<size_t>(receiver)];
            out.payload = cell.payload;
            if (cell.payload.type == Platform::abi::TypeCode::String) {
                out.text = cell.chars.data();
                out.length = static_cast<uint32_t>(cell.chars.size());
            }
        }
        const Platform::abi::HRESULT taken = sink(context, static_cast<uint32_t>(row.size()), row.data());
        Platform::CheckHResult(taken);
        if (taken == Platform::abi::S_FALSE && stop == SinkStop::OnFalse) {
            statement.Finalize();
            return {};
        }
    } while ((code = sqlite3_step(statement.get())) == SQLITE_ROW);
    statement.Finalize();
    if (code != SQLITE_DONE) return connection.Error(code, ResultText::kReadData);
    if (!control.BeginCommit()) return Outcome::Canceled();
    return {};
}

// Whether a read with no rows plans its columns all the same (and hands them to its reader).
enum class EmptyResult { Skip, Plan };

// Prepares sql, binds parameters and steps once; rows reads the rows, by the plan of their
// columns, when there is one (and when there is none, with EmptyResult::Plan), told whether the
// statement stands on its first row.
template <class Rows> Outcome RunQuery(const Operation& operation, const String& sql, const ObjectList& parameters,
                                       abi::IMetadataClass* givenClass, EmptyResult empty, Rows&& rows) {
    Connection& connection = operation.connection;
    com_ptr<MetadataClass> metadataClass = ClassForRun(givenClass);
    // Two members of one column would read one cell, leaving the other member empty for a save
    // to write back: refused before anything is prepared. The members are read anew, as the
    // plan reads them: a read may have added members to the class since the last.
    if (ColumnClash clash = metadataClass->MemberClash(); clash.found)
        return Outcome::SharedColumn(u"read", metadataClass->Name(), clash.first, clash.second);

    if (operation.autoUpdateSchema && metadataClass->MemberCount() > 0) {
        if (Outcome ensured = EnsureTable(operation, *metadataClass); ensured.Failed()) return ensured;
    }

    Statement statement;
    int code = connection.Prepare(statement, sql.data());
    if (code != SQLITE_OK) {
        // The class's table may have gone under a cache that still promised it: it is read
        // again by the next EnsureTable.
        if (code == SQLITE_ERROR && operation.autoUpdateSchema) ForgetTable(operation.schema, *metadataClass);
        return connection.Error(code, ResultText::kReadData);
    }
    // A text of blanks and comments compiles to no statement: a misuse of ReadData, whatever
    // the parameters (binding them would only blame the binding).
    if (!statement.get()) return connection.Error(SQLITE_MISUSE, ResultText::kReadData);
    // A cancel stops a long step too (a sort before the first row, say).
    InterruptOnCancel interrupt(connection, operation.control);

    for (size_t i = 0; i < parameters.size(); ++i) {
        Outcome failure = Bind(connection, statement.get(), static_cast<int>(i + 1), parameters[i].get());
        if (failure.Failed()) return failure;
    }

    code = sqlite3_step(statement.get());
    if (code == SQLITE_DONE && empty == EmptyResult::Skip) return {};
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        statement.Finalize();
        return connection.Error(code, ResultText::kReadData);
    }
    // A statement that ran to its end still names its columns.
    ReadPlan plan;
    if (!PlanRead(statement.get(), *metadataClass, sqlite3_column_count(statement.get()), plan))
        return connection.Error(SQLITE_NOMEM, ResultText::kReadData);
    return rows(statement, *metadataClass, plan, code == SQLITE_ROW);
}

// The result's columns and the column that fills each member, handed to sink. False when the
// engine ran out of memory for a name.
bool SinkColumns(sqlite3_stmt* statement, const ReadPlan& plan, abi::ColumnSink sink, void* context) {
    std::vector<abi::ColumnName> names(plan.receiver.size());
    for (size_t k = 0; k < names.size(); ++k) {
        auto chars = static_cast<const char16_t*>(sqlite3_column_name16(statement, static_cast<int>(k)));
        if (!chars) return false;
        std::u16string_view name(chars);
        names[k] = {name.empty() ? nullptr : name.data(), static_cast<uint32_t>(name.size())};
    }
    std::vector<int32_t> memberColumns(plan.members.size(), -1);
    for (size_t k = 0; k < plan.receiver.size(); ++k)
        if (plan.receiver[k] >= 0) memberColumns[static_cast<size_t>(plan.receiver[k])] = static_cast<int32_t>(k);
    Platform::CheckHResult(sink(context, static_cast<uint32_t>(names.size()), names.data(), static_cast<uint32_t>(memberColumns.size()),
                                memberColumns.data()));
    return true;
}

}  // namespace

Outcome Read(const Operation& operation, const String& sql, const ObjectList& parameters, abi::IMetadataClass* givenClass,
             com_ptr<StateVector>& rows) {
    return RunQuery(operation, sql, parameters, givenClass, EmptyResult::Skip,
                    [&](Statement& statement, MetadataClass& metadataClass, const ReadPlan& plan, bool) {
                        return ReadRows(operation.connection, statement, metadataClass, plan, operation.control, rows);
                    });
}

Outcome ReadCells(const Operation& operation, const String& sql, const ObjectList& parameters, abi::IMetadataClass* givenClass,
                  abi::ColumnSink columns, abi::RowSink sink, void* context, SinkStop stop) {
    return RunQuery(operation, sql, parameters, givenClass, columns ? EmptyResult::Plan : EmptyResult::Skip,
                    [&](Statement& statement, MetadataClass&, const ReadPlan& plan, bool onRow) {
                        if (columns && !SinkColumns(statement.get(), plan, columns, context))
                            return operation.connection.Error(SQLITE_NOMEM, ResultText::kReadData);
                        if (!onRow) return Outcome();
                        return SinkRows(operation.connection, statement, plan, operation.control, sink, context, stop);
                    });
}

}  // namespace MorvaneData::Storage::impl
