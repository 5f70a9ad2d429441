// EnsureTable: makes sure the table of a class exists with a column for every member, reading
// the table's columns from the file at most once per table and Database, and extending the
// schema cache in place after each create or add. With a warm cache it runs no statement.
// Another connection (or process) may create the table or add the column between the read and
// the change; the change then fails ("already exists", "duplicate column name") and the table
// is read again, once, to go on from what the file really has.
#include <string>

#include "engine/Database.h"
#include "engine/Statement.h"
#include "metadata/MetadataClass.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;

namespace {

std::u16string_view UpToFirstNul(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }

// Runs one schema statement; its failure is made after the statement is finalized, so the
// message is the engine's for that failure.
Outcome RunSchemaStatement(Database& database, const std::u16string& text, const char16_t* tag) {
    Statement statement;
    int code = statement.Prepare(database.Connection(), text.c_str());
    if (code != SQLITE_OK) return database.Error(code, tag);
    code = sqlite3_step(statement.get());
    statement.Finalize();
    if (code != SQLITE_DONE) return database.Error(code, tag);
    return {};
}

Outcome ReadSchema(Database& database, MetadataClass& metadataClass, std::u16string_view table) {
    Statement statement;
    int code = statement.Prepare(database.Connection(), metadataClass.TableInfoStatement().c_str());
    if (code != SQLITE_OK) return database.Error(code, ResultText::ReadSchema);
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        auto name = static_cast<const char16_t*>(sqlite3_column_text16(statement.get(), 1));
        // A column name is never null but when the engine ran out of memory: record nothing.
        if (!name && sqlite3_errcode(database.Connection()) == SQLITE_NOMEM) {
            statement.Finalize();
            return database.Error(SQLITE_NOMEM, ResultText::ReadSchema);
        }
        database.Schema().AddColumn(table, name ? std::u16string_view(name) : std::u16string_view());
    }
    statement.Finalize();
    if (code != SQLITE_DONE) return database.Error(code, ResultText::ReadSchema);
    return {};
}

// Whether the file has the table (and the column, when one is named) now, as the engine compares
// names: a create or add it refused because of that lost a race to another connection.
bool Exists(sqlite3* connection, std::u16string_view table, std::u16string_view column) {
    std::string tableName = Platform::String(table).ToUtf8(), columnName = Platform::String(UpToFirstNul(column)).ToUtf8();
    return sqlite3_table_column_metadata(connection, nullptr, tableName.c_str(), column.empty() ? nullptr : columnName.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

Outcome Database::EnsureTable(MetadataClass& metadataClass) {
    bool lostRace = false;
    Outcome outcome = EnsureTableOnce(metadataClass, lostRace);
    if (!lostRace) return outcome;
    ForgetTable(metadataClass);
    bool again = false;
    return EnsureTableOnce(metadataClass, again);
}

void Database::ForgetTable(MetadataClass& metadataClass) {
    Platform::String name = metadataClass.Name();
    m_schema.Forget(UpToFirstNul(name.view()));
}

Outcome Database::EnsureTableOnce(MetadataClass& metadataClass, bool& lostRace) {
    Platform::String name = metadataClass.Name();
    std::u16string_view table = UpToFirstNul(name.view());

    if (!m_schema.HasTable(table))
        if (Outcome failure = ReadSchema(*this, metadataClass, table); failure.Failed()) return failure;

    bool missing = metadataClass.ForEachMember(
        [&](MetadataMember& member, uint32_t) { return !m_schema.HasColumn(table, member.Name().view()); });
    if (!missing) return {};

    if (m_schema.HasTable(table)) {
        Outcome failure;
        metadataClass.ForEachMember([&](MetadataMember& member, uint32_t) {
            if (m_schema.HasColumn(table, member.Name().view())) return false;
            failure = RunSchemaStatement(*this, metadataClass.AddColumnStatement(member), ResultText::AddColumn);
            if (failure.Failed()) {
                lostRace = failure.Code() == SQLITE_ERROR && Exists(Connection(), table, member.Name().view());
                return true;
            }
            m_schema.AddColumn(table, member.Name().view());
            return false;
        });
        return failure;
    }

    const std::u16string& createText = metadataClass.CreateTableStatement();
    if (Outcome failure = RunSchemaStatement(*this, createText, ResultText::CreateTable); failure.Failed()) {
        lostRace = failure.Code() == SQLITE_ERROR && Exists(Connection(), table, {});
        return failure;
    }
    // The table has the columns its create text made, which may predate members added to the
    // class since that text was built; those still missing are then added as for any table.
    for (const std::u16string& column : metadataClass.CreateTableColumns()) m_schema.AddColumn(table, column);
    if (!m_schema.HasTable(table)) return {};
    return EnsureTableOnce(metadataClass, lostRace);
}

}  // namespace MorvaneData::Storage::impl
