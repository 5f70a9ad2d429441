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
#include "runtime/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

namespace {

// Column name -> position + 1 (0 never names a column); a repeated name keeps its last column.
using ColumnMap = std::map<std::u16string, uint32_t, std::less<>>;

enum class IntegerKind { Int32, Int64, Boolean };

// For an INTEGER cell the member's type name decides the box; the names are tested in this order.
IntegerKind IntegerKindOf(const MetadataMember& member) {
    std::u16string_view typeName = member.TypeName().view();
    if (typeName == u"System.Int64" || typeName == u"System.DateTime" || typeName == u"System.TimeSpan")
        return IntegerKind::Int64;
    if (typeName == u"System.Boolean") return IntegerKind::Boolean;
    return IntegerKind::Int32;
}

// The cell's value, or null for SQL NULL. BLOB cells are refused by the caller.
com_ptr<pabi::IInspectable> ConvertCell(sqlite3_stmt* statement, int column, int storageClass, const MetadataMember& member) {
    switch (storageClass) {
    case SQLITE_INTEGER:
        switch (IntegerKindOf(member)) {
        case IntegerKind::Int64:
            return Platform::box_value(static_cast<int64_t>(sqlite3_column_int64(statement, column))).pointer();
        case IntegerKind::Boolean:
            return Platform::box_value(sqlite3_column_int(statement, column) != 0).pointer();
        case IntegerKind::Int32:
            return Platform::box_value(static_cast<int32_t>(sqlite3_column_int(statement, column))).pointer();
        }
        return nullptr;
    case SQLITE_FLOAT:
        return Platform::box_value(sqlite3_column_double(statement, column)).pointer();
    case SQLITE_TEXT: {
        auto text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
        // The text up to its first NUL; an empty text boxes as the empty string.
        return Platform::box_value(String(text ? std::u16string_view(text) : std::u16string_view())).pointer();
    }
    default:
        return nullptr;
    }
}

com_ptr<MetadataClass> ClassForRun(abi::IMetadataClass* given) {
    if (given) return com_ptr<MetadataClass>::wrap(ImplementationOf<MetadataClass>(given));
    return com_ptr<MetadataClass>::attach(new MetadataClass(String(u"")));
}

ColumnMap MatchColumns(sqlite3_stmt* statement, MetadataClass& metadataClass, int columnCount) {
    ColumnMap columns;
    for (int k = 0; k < columnCount; ++k) {
        auto raw = static_cast<const char16_t*>(sqlite3_column_name16(statement, k));
        std::u16string name = raw ? std::u16string(raw) : std::u16string();
        if (metadataClass.IndexOfMember(name) == MetadataClass::NotFound)
            metadataClass.AddMember(String(u""), String(name), true, false, false);
        columns[name] = static_cast<uint32_t>(k + 1);
    }
    return columns;
}

// One row: a state of status Unchanged with one value per member, in member order; each
// column's cell goes to the value of the last member of its name.
com_ptr<ResultInfo> ReadRow(const Database& database, sqlite3_stmt* statement, MetadataClass& metadataClass,
                            const ColumnMap& columns, int columnCount, StateVector* rows) {
    com_ptr<ValueVector> values = MakeVector<abi::IPersistentValue>();
    std::vector<std::pair<PersistentValue*, MetadataMember*>> valueMap(static_cast<size_t>(columnCount), {nullptr, nullptr});
    for (uint32_t position = 0; position < metadataClass.MemberCount(); ++position) {
        com_ptr<MetadataMember> member = metadataClass.MemberAt(position);
        auto value = com_ptr<PersistentValue>::attach(new PersistentValue());
        value->Member(member.get());
        AppendTo<abi::IPersistentValue>(values.get(), value.get());
        auto column = columns.find(member->Name().view());
        if (column != columns.end()) valueMap[column->second - 1] = {value.get(), member.get()};
    }
    for (int k = 0; k < columnCount; ++k) {
        int storageClass = sqlite3_column_type(statement, k);
        if (storageClass == SQLITE_BLOB)
            return Failure(ResultCode::CannotTranslate, ResultText::CannotTranslate, nullptr);
        auto [value, member] = valueMap[static_cast<size_t>(k)];
        if (!value) continue;  // an earlier column of a repeated name: nothing receives it
        value->Value(ConvertCell(statement, k, storageClass, *member));
    }
    auto state = com_ptr<PersistentState>::attach(
        new PersistentState(static_cast<abi::IMetadataClass*>(&metadataClass), 16, std::move(values)));
    AppendTo<abi::IPersistentState>(rows, state.get());
    (void)database;
    return nullptr;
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

    int columnCount = sqlite3_column_count(statement.get());
    ColumnMap columns = MatchColumns(statement.get(), *metadataClass, columnCount);
    com_ptr<StateVector> rows = MakeVector<abi::IPersistentState>();
    do {
        if (com_ptr<ResultInfo> failure = ReadRow(database, statement.get(), *metadataClass, columns, columnCount, rows.get()))
            return failure;
    } while ((code = sqlite3_step(statement.get())) == SQLITE_ROW);

    statement.Finalize();
    if (code != SQLITE_DONE) return database.CreateErrorResult(code, ResultText::ReadData);
    return Rows(std::move(rows));
}

}  // namespace MorvaneData::Storage::impl
