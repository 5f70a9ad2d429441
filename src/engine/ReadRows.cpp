#include "engine/ReadRows.h"

#include <map>
#include <string>
#include <vector>

#include "Platform/Object.h"
#include "engine/Bind.h"
#include "engine/Statement.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/Results.h"
#include "records/RowBlock.h"
#include "runtime/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

namespace {

// The engine answers a column name or a TEXT cell with null only when it ran out of memory;
// the read then fails with the engine's out-of-memory code instead of reading an empty text.
struct EngineOutOfMemory {};

const char16_t* TextOrThrow(sqlite3* connection, const void* text) {
    if (!text && sqlite3_errcode(connection) == SQLITE_NOMEM) throw EngineOutOfMemory{};
    return text ? static_cast<const char16_t*>(text) : u"";
}

// A column name is null only for lack of memory (the engine clears its own out-of-memory
// state when it hands one out, so only the null tells).
const char16_t* ColumnNameOrThrow(const void* name) {
    if (!name) throw EngineOutOfMemory{};
    return static_cast<const char16_t*>(name);
}

enum class IntegerKind { Int32, Int64, Boolean };

// For an INTEGER cell the member's type name decides the box; the names are tested in this order.
IntegerKind IntegerKindOf(const MetadataMember& member) {
    std::u16string_view typeName = member.TypeName().view();
    if (typeName == u"System.Int64" || typeName == u"System.DateTime" || typeName == u"System.TimeSpan")
        return IntegerKind::Int64;
    if (typeName == u"System.Boolean") return IntegerKind::Boolean;
    return IntegerKind::Int32;
}

// A member of the run's class, with where its value comes from.
struct MemberPlan {
    com_ptr<MetadataMember> member;
    IntegerKind integerKind;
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

// Column name -> position; a repeated name keeps its last column.
ReadPlan PlanRead(sqlite3_stmt* statement, MetadataClass& metadataClass, int columnCount) {
    std::map<std::u16string, int, std::less<>> columns;
    for (int k = 0; k < columnCount; ++k) {
        std::u16string name = ColumnNameOrThrow(sqlite3_column_name16(statement, k));
        if (metadataClass.IndexOfMember(name) == MetadataClass::NotFound)
            metadataClass.AddMember(String(u""), String(name), true, false, false);
        columns[name] = k;
    }
    ReadPlan plan;
    plan.receiver.assign(static_cast<size_t>(columnCount), -1);
    for (uint32_t position = 0; position < metadataClass.MemberCount(); ++position) {
        com_ptr<MetadataMember> member = metadataClass.MemberAt(position);
        auto column = columns.find(member->Name().view());
        if (column != columns.end()) plan.receiver[static_cast<size_t>(column->second)] = static_cast<int>(position);
        IntegerKind kind = IntegerKindOf(*member);
        plan.members.push_back({std::move(member), kind});
    }
    return plan;
}

// The boxes of the small 32-bit integers and of the two booleans, made at most once per read
// and shared by every value of the read that holds one: columns of counts, ages, versions and
// flags repeat them row after row, and a box never changes.
class SharedBoxes {
public:
    com_ptr<pabi::IInspectable> Int32(int32_t value) {
        if (value < kLowest || value > kHighest) return Platform::box_value(value).pointer();
        if (m_integers.empty()) m_integers.resize(kHighest - kLowest + 1);
        com_ptr<pabi::IInspectable>& slot = m_integers[static_cast<size_t>(value - kLowest)];
        if (!slot) slot = Platform::box_value(value).pointer();
        return slot;
    }
    com_ptr<pabi::IInspectable> Boolean(bool value) {
        com_ptr<pabi::IInspectable>& slot = m_booleans[value ? 1 : 0];
        if (!slot) slot = Platform::box_value(value).pointer();
        return slot;
    }

private:
    static constexpr int32_t kLowest = -128, kHighest = 1023;
    std::vector<com_ptr<pabi::IInspectable>> m_integers;  // made on the first small integer
    com_ptr<pabi::IInspectable> m_booleans[2];
};

// The cell's value, or null for SQL NULL. BLOB cells are refused by the caller.
com_ptr<pabi::IInspectable> ConvertCell(sqlite3* connection, sqlite3_stmt* statement, int column, int storageClass,
                                        IntegerKind integerKind, SharedBoxes& shared) {
    switch (storageClass) {
    case SQLITE_INTEGER:
        switch (integerKind) {
        case IntegerKind::Int64:
            return Platform::box_value(static_cast<int64_t>(sqlite3_column_int64(statement, column))).pointer();
        case IntegerKind::Boolean:
            return shared.Boolean(sqlite3_column_int(statement, column) != 0);
        case IntegerKind::Int32:
            return shared.Int32(static_cast<int32_t>(sqlite3_column_int(statement, column)));
        }
        return nullptr;
    case SQLITE_FLOAT:
        return Platform::box_value(sqlite3_column_double(statement, column)).pointer();
    case SQLITE_TEXT:
        // The text up to its first NUL; an empty text boxes as the empty string.
        return Platform::box_value(String(TextOrThrow(connection, sqlite3_column_text16(statement, column)))).pointer();
    default:
        return nullptr;
    }
}

// What every row of one read uses: the plan, the boxes shared between rows, the values of the
// row being read.
struct ReadContext {
    sqlite3* connection;
    sqlite3_stmt* statement;
    MetadataClass& metadataClass;
    const ReadPlan& plan;
    SharedBoxes shared;
    PendingElements<abi::IPersistentValue> values;
};

// The maker's hold on a row block, ended however the row ends.
class RowBlockHold {
public:
    explicit RowBlockHold(uint32_t valueCount) : m_block(RowBlock::Make(valueCount)) {}
    RowBlockHold(const RowBlockHold&) = delete;
    RowBlockHold& operator=(const RowBlockHold&) = delete;
    ~RowBlockHold() { m_block->Release(); }
    RowBlock* operator->() const noexcept { return m_block; }

private:
    RowBlock* m_block;
};

// One row: a state of status Unchanged with one value per member, in member order, all in one
// row block.
com_ptr<ResultInfo> ReadRow(ReadContext& read, PendingElements<abi::IPersistentState>& rows) {
    read.values.Release();
    RowBlockHold block(static_cast<uint32_t>(read.plan.members.size()));
    for (uint32_t i = 0; i < read.plan.members.size(); ++i) {
        auto value = com_ptr<PersistentValue>::attach(block->PlaceValue(i));
        value->Member(read.plan.members[i].member.get());
        read.values.Add(std::move(value));
    }
    for (size_t k = 0; k < read.plan.receiver.size(); ++k) {
        int column = static_cast<int>(k);
        int storageClass = sqlite3_column_type(read.statement, column);
        if (storageClass == SQLITE_BLOB) return Failure(ResultCode::CannotTranslate, ResultText::CannotTranslate, nullptr);
        int receiver = read.plan.receiver[k];
        if (receiver < 0) continue;  // an earlier column of a repeated name: nothing receives it
        auto* value = static_cast<PersistentValue*>(read.values[static_cast<size_t>(receiver)]);
        value->Value(ConvertCell(read.connection, read.statement, column, storageClass,
                                 read.plan.members[static_cast<size_t>(receiver)].integerKind, read.shared));
    }
    com_ptr<ValueVector> values = read.values.MakeVector();
    rows.Add(com_ptr<abi::IPersistentState>::attach(
        block->PlaceState(static_cast<abi::IMetadataClass*>(&read.metadataClass), 16, std::move(values))));
    return nullptr;
}

com_ptr<ResultInfo> ReadRows(Database& database, Statement& statement, MetadataClass& metadataClass) {
    int columnCount = sqlite3_column_count(statement.get());
    ReadPlan plan = PlanRead(statement.get(), metadataClass, columnCount);
    ReadContext read{database.Connection(), statement.get(), metadataClass, plan, {}, {}};
    read.values.Reserve(plan.members.size());
    PendingElements<abi::IPersistentState> rows;
    int code;
    do {
        if (com_ptr<ResultInfo> failure = ReadRow(read, rows)) return failure;
    } while ((code = sqlite3_step(statement.get())) == SQLITE_ROW);
    statement.Finalize();
    if (code != SQLITE_DONE) return database.CreateErrorResult(code, ResultText::ReadData);
    return Rows(rows.MakeVector());
}

}  // namespace

com_ptr<ResultInfo> ReadWorker(Database& database, const String& sql, const ObjectList& parameters,
                               abi::IMetadataClass* givenClass) {
    com_ptr<MetadataClass> metadataClass = ClassForRun(givenClass);

    if (database.AutoUpdateSchemaLocked() && metadataClass->MemberCount() > 0) {
        com_ptr<ResultInfo> ensured = database.EnsureTable(*metadataClass);
        if (ensured->HasError()) return ensured;
    }

    Statement statement;
    int code = statement.Prepare(database.Connection(), sql.data());
    if (code != SQLITE_OK) return database.CreateErrorResult(code, ResultText::ReadData);
    // A text of blanks and comments compiles to no statement: a misuse of ReadData, whatever
    // the parameters (binding them would only blame the binding).
    if (!statement.get()) return database.CreateErrorResult(SQLITE_MISUSE, ResultText::ReadData);

    for (size_t i = 0; i < parameters.size(); ++i)
        if (com_ptr<ResultInfo> failure = Bind(database, statement.get(), static_cast<int>(i + 1), parameters[i].get())) return failure;

    code = sqlite3_step(statement.get());
    if (code == SQLITE_DONE) return Success();
    if (code != SQLITE_ROW) {
        statement.Finalize();
        return database.CreateErrorResult(code, ResultText::ReadData);
    }
    try {
        return ReadRows(database, statement, *metadataClass);
    } catch (const EngineOutOfMemory&) {
        return database.CreateErrorResult(SQLITE_NOMEM, ResultText::ReadData);
    }
}

}  // namespace MorvaneData::Storage::impl
