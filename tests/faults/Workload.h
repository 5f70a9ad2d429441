// What the fault, crash and concurrency tests share: two stored classes with version-checked
// rows, states built from values, and the logical content of a database file as a connection
// of its own sees it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"

namespace MorvaneTest::Workload {

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::unbox_value;

// Item: Id (key), Title (text), Qty, Version (concurrency check).
inline MetadataClass ItemClass() {
    MetadataClass item(u"Item");
    item.AddMember(u"System.Int64", u"Id", false, true, false);
    item.AddMember(u"System.String", u"Title", true, false, false);
    item.AddMember(u"System.Int32", u"Qty", false, false, false);
    item.AddMember(u"System.Int32", u"Version", false, false, true);
    return item;
}

// Note: Id (key), Body (text), Version (concurrency check).
inline MetadataClass NoteClass() {
    MetadataClass note(u"Note");
    note.AddMember(u"System.Int64", u"Id", false, true, false);
    note.AddMember(u"System.String", u"Body", true, false, false);
    note.AddMember(u"System.Int32", u"Version", false, false, true);
    return note;
}

// A state of metadata with one value per member, in member order.
inline PersistentState MakeState(const MetadataClass& metadata, int32_t status, std::initializer_list<Object> values) {
    PersistentState state(metadata);
    uint32_t index = 0;
    for (const Object& value : values) state.AddValue(index++, false, value);
    state.Status(status);
    return state;
}

// length characters that depend on seed, so that rows differ and pages fill.
inline Platform::String Text(int seed, size_t length) {
    std::u16string text(length, u'a');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1u;
    for (char16_t& c : text) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char16_t>(u'a' + (x >> 16) % 26);
    }
    return Platform::String(text);
}

inline Database OpenFile(const std::string& path, std::initializer_list<MetadataClass> classes) {
    Database database = Database::Create(Platform::String::FromUtf8(path), DatabaseLocation::FullPath);
    for (const MetadataClass& metadata : classes) database.MetadataClasses().Append(metadata);
    return database;
}

// One value as its member's name, box kind and text ("null" for none).
inline std::string ValueText(const std::string& name, const Object& boxed) {
    return name + (boxed ? "=" + Platform::type_name(boxed).ToUtf8() + ":" + Platform::to_string(boxed).ToUtf8() : "=null") + ";";
}

// The rows of a result, one line each, every value as ValueText gives it; empty when the result
// holds no rows.
inline std::string RowsText(const ResultInfo& result) {
    std::string text;
    Vector<PersistentState> rows = result.Data();
    if (!rows) return text;
    for (PersistentState row : rows) {
        for (PersistentValue value : row.Values()) {
            MetadataMember member = value.Member();
            text += ValueText(member ? member.Name().ToUtf8() : "<no member>", value.Value());
        }
        text += "\n";
    }
    return text;
}

inline std::string Describe(const ResultInfo& result) {
    return std::to_string(result.ErrorCode()) + " " + result.ErrorSource().ToUtf8() + " | " + result.ErrorMessage().ToUtf8();
}

// What a fresh connection sees in a file: integrity_check's first answer, and every table's
// columns and rows in key order, each value with its storage class. The connection opens the
// file read-write through "unix" (never through the fault file system), so a hot journal a
// failed write left behind is rolled back first, as any next connection would.
struct FileView {
    std::string integrity;
    std::string content;
};

namespace raw {
inline std::string Rows(sqlite3* db, const std::string& sql) {
    std::string out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return "prepare failed: " + sql + ": " + sqlite3_errmsg(db);
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int k = 0; k < sqlite3_column_count(statement); ++k) {
            static const char kinds[] = "?irtbn";
            const unsigned char* text = sqlite3_column_text(statement, k);
            out += kinds[sqlite3_column_type(statement, k)];
            out += ':';
            out += text ? reinterpret_cast<const char*>(text) : "NULL";
            out += '|';
        }
        out += '\n';
    }
    if (code != SQLITE_DONE) out += "step failed: " + std::string(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return out;
}
}  // namespace raw

inline FileView Inspect(const std::string& path) {
    FileView view;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
        view.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
        sqlite3_close(db);
        return view;
    }
    view.integrity = raw::Rows(db, "PRAGMA integrity_check");
    if (view.integrity == "t:ok|\n") view.integrity = "ok";
    std::vector<std::string> tables;
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "select name from sqlite_master where type = 'table' order by name", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    for (const std::string& table : tables) {
        char* columns = sqlite3_mprintf("select name, type from pragma_table_info('%q')", table.c_str());
        char* rows = sqlite3_mprintf("select * from \"%w\" order by 1", table.c_str());
        view.content += "table " + table + "\n" + raw::Rows(db, columns) + raw::Rows(db, rows);
        sqlite3_free(columns);
        sqlite3_free(rows);
    }
    sqlite3_close(db);
    return view;
}

}  // namespace MorvaneTest::Workload
