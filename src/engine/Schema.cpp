#include "engine/Schema.h"

#include <mutex>
#include <string>

#include "engine/Statement.h"
#include "metadata/MetadataClass.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

bool SchemaCache::HasTable(std::u16string_view table) const {
    std::shared_lock lock(m_lock);
    return m_tables.find(table) != m_tables.end();
}

bool SchemaCache::HasColumn(std::u16string_view table, std::u16string_view column) const {
    std::shared_lock lock(m_lock);
    auto entry = m_tables.find(table);
    return entry != m_tables.end() && entry->second.find(column) != entry->second.end();
}

void SchemaCache::AddColumn(std::u16string_view table, std::u16string_view column) {
    std::unique_lock lock(m_lock);
    auto entry = m_tables.find(table);
    if (entry == m_tables.end()) entry = m_tables.emplace(std::u16string(table), Columns{}).first;
    entry->second.emplace(column);
}

void SchemaCache::Forget(std::u16string_view table) {
    std::unique_lock lock(m_lock);
    auto entry = m_tables.find(table);
    if (entry != m_tables.end()) m_tables.erase(entry);
}

void SchemaCache::Clear() {
    std::unique_lock lock(m_lock);
    m_tables.clear();
}

namespace {

std::u16string_view UpToFirstNul(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }

// Runs one schema statement; its failure is made after the statement is finalized, so the
// message is the engine's for that failure.
Outcome RunSchemaStatement(Connection& connection, const std::u16string& text, const char16_t* tag) {
    Statement statement;
    int code = connection.Prepare(statement, text.c_str());
    if (code != SQLITE_OK) return connection.Error(code, tag);
    code = sqlite3_step(statement.get());
    statement.Finalize();
    if (code != SQLITE_DONE) return connection.Error(code, tag);
    return {};
}

Outcome ReadSchema(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, std::u16string_view table) {
    Statement statement;
    int code = connection.Prepare(statement, metadataClass.TableInfoStatement().c_str());
    if (code != SQLITE_OK) return connection.Error(code, ResultText::kReadSchema);
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        auto name = static_cast<const char16_t*>(sqlite3_column_text16(statement.get(), 1));
        // A column name is never null but when the engine ran out of memory: record nothing.
        if (!name && sqlite3_errcode(connection.Handle()) == SQLITE_NOMEM) {
            statement.Finalize();
            return connection.Error(SQLITE_NOMEM, ResultText::kReadSchema);
        }
        schema.AddColumn(table, name ? std::u16string_view(name) : std::u16string_view());
    }
    statement.Finalize();
    if (code != SQLITE_DONE) return connection.Error(code, ResultText::kReadSchema);
    return {};
}

// Whether the file has the table (and the column, when one is named) now, as the engine compares
// names: a create or add it refused because of that lost a race to another connection.
bool Exists(sqlite3* connection, std::u16string_view table, std::u16string_view column) {
    std::string tableName = Platform::String(table).ToUtf8(), columnName = Platform::String(UpToFirstNul(column)).ToUtf8();
    return sqlite3_table_column_metadata(connection, nullptr, tableName.c_str(), column.empty() ? nullptr : columnName.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One pass of EnsureTable: read the table if unknown, then create it or add what it lacks.
// lostRace: the create or add failed because the file has that table or column by now.
Outcome EnsureTableOnce(Connection& connection, SchemaCache& schema, MetadataClass& metadataClass, bool& lostRace) {
    Platform::String name = metadataClass.Name();
    std::u16string_view table = UpToFirstNul(name.view());

    if (!schema.HasTable(table))
        if (Outcome failure = ReadSchema(connection, schema, metadataClass, table); failure.Failed()) return failure;

    bool missing = metadataClass.ForEachMember(
        [&](MetadataMember& member, uint32_t) { return !schema.HasColumn(table, member.Name().view()); });
    if (!missing) return {};

    if (schema.HasTable(table)) {
        Outcome failure;
        metadataClass.ForEachMember([&](MetadataMember& member, uint32_t) {
            if (schema.HasColumn(table, member.Name().view())) return false;
            failure = RunSchemaStatement(connection, metadataClass.AddColumnStatement(member), ResultText::kAddColumn);
            if (failure.Failed()) {
                lostRace = failure.Code() == SQLITE_ERROR && Exists(connection.Handle(), table, member.Name().view());
                return true;
            }
            schema.AddColumn(table, member.Name().view());
            return false;
        });
        return failure;
    }

    const std::u16string& createText = metadataClass.CreateTableStatement();
    if (Outcome failure = RunSchemaStatement(connection, createText, ResultText::kCreateTable); failure.Failed()) {
        lostRace = failure.Code() == SQLITE_ERROR && Exists(connection.Handle(), table, {});
        return failure;
    }
    // The table has the columns its create text made, which may predate members added to the
    // class since that text was built; those still missing are then added as for any table.
    for (const std::u16string& column : metadataClass.CreateTableColumns()) schema.AddColumn(table, column);
    if (!schema.HasTable(table)) return {};
    return EnsureTableOnce(connection, schema, metadataClass, lostRace);
}

}  // namespace

Outcome EnsureTable(const Operation& operation, MetadataClass& metadataClass) {
    Connection& connection = operation.connection;
    SchemaCache& schema = operation.schema;
    bool lostRace = false;
    Outcome outcome = EnsureTableOnce(connection, schema, metadataClass, lostRace);
    if (!lostRace) return outcome;
    ForgetTable(schema, metadataClass);
    bool again = false;
    return EnsureTableOnce(connection, schema, metadataClass, again);
}

void ForgetTable(SchemaCache& schema, MetadataClass& metadataClass) {
    Platform::String name = metadataClass.Name();
    schema.Forget(UpToFirstNul(name.view()));
}

}  // namespace MorvaneData::Storage::impl
