// ReadData on hostile SQL and parameters. The input is one flag byte, the SQL text (bytes up
// to 0xFF; with flag bit 0, pairs of bytes as UTF-16 units, lone surrogates included) and a
// list of parameters (a tag byte each: int32, int64, double, text, null, bool, an object that
// is no box). The database is a small seeded file; an authorizer keeps it unchanged, the fault
// file system keeps every file in the scratch folder, and a progress handler, length limits
// and a heap limit bound each input.
//
// Checked: no crash, leak or sanitizer report; every statement is finalized afterwards; a
// failed result holds no rows; for a read-only statement, a success has as many rows as a raw
// run of the same SQL with the same bindings, and at least as many members as distinct
// column names.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "FuzzInput.h"
#include "Platform/Object.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "records/ResultInfo.h"
#include "runtime/Vectors.h"
#include "support/FaultVfs.h"

using namespace MorvaneData::Storage;
using Platform::com_ptr;
using Platform::String;

namespace {

int g_budget = 0;
int Progress(void*) { return --g_budget < 0; }

// Reading and harmless functions only: the seeded file stays as it is.
int ReadOnly(void*, int action, const char* a, const char*, const char*, const char*) {
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_PRAGMA:
        return a && (std::string(a) == "table_info" || std::string(a) == "table_xinfo") ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

void Bound(sqlite3* db) {
    sqlite3_progress_handler(db, 100, Progress, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000000);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 100000);
    sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 25000);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 2000);
    sqlite3_set_authorizer(db, ReadOnly, nullptr);
}

struct World {
    std::string folder;
    std::string path;
    com_ptr<impl::Database> database;
    sqlite3* raw = nullptr;
};

World& Setup() {
    static World* world = [] {
        auto* w = new World;
        char pattern[] = "/tmp/morvane-fuzz-read-XXXXXX";
        w->folder = mkdtemp(pattern);
        w->path = w->folder + "/seed.db3";
        sqlite3* db = nullptr;
        sqlite3_open_v2(w->path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
        sqlite3_exec(db,
                     "create table T(Id integer primary key, Name varchar, Score real, Flag integer, Data blob);"
                     "insert into T values (1, 'one', 1.5, 1, null), (2, 'zwei', -2.25, 0, x'00ff'), (3, null, null, null, null),"
                     " (4, char(55357), 1e308, 9223372036854775807, null), (5, '', 0.0, -1, null);"
                     "create table Empty(a, b);"
                     "create table \"odd]name\"(\"]\" integer, \"\"\"\" text); insert into \"odd]name\" values (7, 'q');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        MorvaneTest::FaultVfs::Install();
        MorvaneTest::FaultVfs::Jail(w->folder + "/");
        sqlite3_hard_heap_limit64(64 << 20);
        w->database = impl::Database::Create(String::FromUtf8(w->path), abi::DatabaseLocation::FullPath);
        w->database->ReadDataCopied(String(u"select 1"), {}, nullptr);  // opens the connection, kept open
        Bound(w->database->Connection());
        sqlite3_open_v2(w->path.c_str(), &w->raw, SQLITE_OPEN_READONLY, "unix");
        Bound(w->raw);
        return w;
    }();
    return *world;
}

struct Parameter {
    int tag;
    int64_t integer;
    double real;
    std::u16string text;
};

com_ptr<Platform::abi::IInspectable> Box(const Parameter& p) {
    switch (p.tag) {
    case 0: return Platform::box_value(static_cast<int32_t>(p.integer)).pointer();
    case 1: return Platform::box_value(p.integer).pointer();
    case 2: return Platform::box_value(p.real).pointer();
    case 3: return Platform::box_value(String(p.text)).pointer();
    case 5: return Platform::box_value(p.integer != 0).pointer();
    case 6: {  // an object that is no box: refused
        auto member = com_ptr<impl::MetadataMember>::attach(new impl::MetadataMember());
        com_ptr<Platform::abi::IInspectable> object;
        member->QueryInterface(Platform::abi::IID_IInspectable, object.put_void());
        return object;
    }
    default: return nullptr;
    }
}

int BindRaw(sqlite3_stmt* statement, int index, const Parameter& p) {
    switch (p.tag) {
    case 0: return sqlite3_bind_int64(statement, index, static_cast<int32_t>(p.integer));
    case 1: return sqlite3_bind_int64(statement, index, p.integer);
    case 2: return sqlite3_bind_double(statement, index, p.real);
    case 3: return sqlite3_bind_text16(statement, index, String(p.text).data(), -1, SQLITE_TRANSIENT);
    case 5: return sqlite3_bind_int64(statement, index, p.integer != 0);
    case 6: return -1;
    default: return sqlite3_bind_null(statement, index);
    }
}

// Rows of a raw run, or -1 when it fails, is not read-only, or holds a blob.
long RawRows(sqlite3* db, const std::u16string& sql, const std::vector<Parameter>& parameters, int* columns) {
    sqlite3_stmt* statement = nullptr;
    String text(sql);
    if (sqlite3_prepare16_v2(db, text.data(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        return -1;
    }
    long rows = 0;
    bool usable = sqlite3_stmt_readonly(statement);
    for (size_t i = 0; usable && i < parameters.size(); ++i) usable = BindRaw(statement, static_cast<int>(i + 1), parameters[i]) == SQLITE_OK;
    int code = SQLITE_DONE;
    g_budget = 20000;
    while (usable && (code = sqlite3_step(statement)) == SQLITE_ROW) {
        ++rows;
        std::set<std::u16string> names;  // a repeated name is one member
        for (int k = 0; k < sqlite3_column_count(statement); ++k) {
            auto name = static_cast<const char16_t*>(sqlite3_column_name16(statement, k));
            names.insert(name ? name : u"");
        }
        *columns = static_cast<int>(names.size());
        for (int k = 0; k < *columns; ++k) usable = usable && sqlite3_column_type(statement, k) != SQLITE_BLOB;
    }
    sqlite3_finalize(statement);
    return usable && code == SQLITE_DONE ? rows : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = Setup();
    MorvaneFuzz::Input input(data, size);
    uint8_t flags = input.Byte();
    std::u16string sql = input.Until(0xFF, flags & 1);
    std::vector<Parameter> parameters;
    while (!input.Empty() && parameters.size() < 40) {
        Parameter p{input.Byte() % 7, 0, 0, {}};
        if (p.tag == 0 || p.tag == 1 || p.tag == 5) p.integer = input.Value<int64_t>();
        if (p.tag == 2) p.real = input.Value<double>();
        if (p.tag == 3) p.text = (flags & 2) ? input.Units() : input.Narrow();
        parameters.push_back(std::move(p));
    }

    int columns = 0;
    long expected = RawRows(world.raw, sql, parameters, &columns);

    impl::ObjectList boxed;
    for (const Parameter& p : parameters) boxed.push_back(Box(p));
    auto metadata = com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"T")));
    if (flags & 4) metadata->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false);
    if (flags & 8) metadata->AddMember(String(u"System.String"), String(u"Name"), true, false, false);
    g_budget = 20000;
    com_ptr<impl::ResultInfo> result;
    try {
        result = world.database->ReadDataCopied(String(sql), boxed, (flags & 16) ? nullptr : static_cast<abi::IMetadataClass*>(metadata.get()));
    } catch (const Platform::HResultError&) {
        // a platform failure at the boundary (a value that is no box, say): reported, not a crash
    }

    sqlite3* connection = world.database->Connection();
    if (connection && sqlite3_next_stmt(connection, nullptr)) {
        std::fprintf(stderr, "a statement was left unfinalized\n");
        std::abort();
    }
    if (!result) return 0;
    com_ptr<impl::StateVector> rows = result->Data();
    uint32_t count = rows ? impl::SizeOf(rows.get()) : 0;
    if (result->HasError() && count) {
        std::fprintf(stderr, "a failed read returned %u rows\n", count);
        std::abort();
    }
    if (!result->HasError() && expected >= 0 && static_cast<long>(count) != expected) {
        std::fprintf(stderr, "ReadData returned %u rows, a raw run %ld\n", count, expected);
        std::abort();
    }
    if (!result->HasError() && expected > 0 && metadata->MemberCount() < static_cast<uint32_t>(flags & 16 ? 0 : columns)) {
        std::fprintf(stderr, "fewer members than column names\n");
        std::abort();
    }
    return 0;
}
