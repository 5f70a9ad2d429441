// ReadData on hostile SQL and parameters. The input is one flag byte, the SQL text (bytes up
// to 0xFF; with flag bit 0, pairs of bytes as UTF-16 units, lone surrogates included) and a
// list of parameters (a tag byte each: int32, int64, double, text, null, bool, an object that
// is no box, bytes, Guid, uint64, single). The database is a small seeded file (long integers,
// BLOBs of every size, texts with U+0000); an authorizer keeps it unchanged, the fault file
// system keeps every file in the scratch folder, and a progress handler, length limits and a
// heap limit bound each input.
//
// Flag bit 5 reads through ReadCells, the rows handed over as cells, checked as the states are.
//
// Checked: no crash, leak or sanitizer report; every statement is finalized afterwards; a
// failed result holds no rows; for a read-only statement, a success has as many rows as a raw
// run of the same SQL with the same bindings, and at least as many members as distinct
// column names; and when the raw run gives the same cells twice (no random(), no clock) and
// names its columns distinctly, every value read is exactly its raw cell (integers to 64
// bits, whole texts, BLOB bytes) and a member without a column holds null.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Platform/Object.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "metadata/MetadataMember.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/ResultInfo.h"
#include "base/Vectors.h"
#include "support/CellText.h"
#include "support/FaultVfs.h"
#include "support/RowCellBox.h"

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
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_PRAGMA: return a && (std::string(a) == "table_info" || std::string(a) == "table_xinfo") ? SQLITE_OK : SQLITE_DENY;
    default: return SQLITE_DENY;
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
                     " (4, char(55357), 1e308, 9223372036854775807, null), (5, '', 0.0, -1, null),"
                     " (4294967296, char(97, 0, 98), -0.0, -9223372036854775808, x''),"
                     " (-2147483649, char(0), 5e-324, 2147483648, x'00112233445566778899aabbccddeeff'),"
                     " (6, char(65279, 120), null, 4294967295, zeroblob(3000));"
                     "create table Empty(a, b);"
                     "create table \"odd]name\"(\"]\" integer, \"\"\"\" text); insert into \"odd]name\" values (7, 'q');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        MorvaneTest::FaultVfs::Install();
        MorvaneTest::FaultVfs::Jail(w->folder + "/");
        sqlite3_hard_heap_limit64(64 << 20);
        w->database = impl::Database::Create(String::FromUtf8(w->path), abi::DatabaseLocation::FullPath);
        w->database->ReadDataCopied(String(u"select 1"), {}, nullptr);  // opens the connection, kept open
        Bound(w->database->TEST_Handle());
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
    std::vector<uint8_t> bytes;
};

// The Guid of the first 16 bytes (zeros past the end), in the order the library stores it.
Platform::Guid GuidOf(const std::vector<uint8_t>& bytes) {
    uint8_t b[16] = {};
    for (size_t i = 0; i < 16 && i < bytes.size(); ++i) b[i] = bytes[i];
    Platform::Guid g{};
    g.Data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    return g;
}

com_ptr<Platform::abi::IInspectable> Box(const Parameter& p) {
    switch (p.tag) {
    case 0: return Platform::box_value(static_cast<int32_t>(p.integer)).pointer();
    case 1: return Platform::box_value(p.integer).pointer();
    case 2: return Platform::box_value(p.real).pointer();
    case 3: return Platform::box_value(String(p.text)).pointer();
    case 5: return Platform::box_value(p.integer != 0).pointer();
    case 7: return Platform::box_value(std::span<const uint8_t>(p.bytes)).pointer();
    case 8: return Platform::box_value(GuidOf(p.bytes)).pointer();
    case 9: return Platform::box_value(static_cast<uint64_t>(p.integer)).pointer();
    case 10: return Platform::box_value(static_cast<float>(p.real)).pointer();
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
    case 3: {
        // Whole, and with a mark of its own before a leading U+FEFF or U+FFFE (which the engine
        // would take for a byte-order mark), as the library binds it.
        std::u16string text = p.text;
        if (!text.empty() && (text[0] == u'\uFEFF' || text[0] == u'\uFFFE')) text.insert(text.begin(), u'\uFEFF');
        return sqlite3_bind_text16(statement, index, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
    }
    case 5: return sqlite3_bind_int64(statement, index, p.integer != 0);
    case 6: return -1;
    case 7:
        return p.bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                               : sqlite3_bind_blob(statement, index, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT);
    case 8: {
        uint8_t b[16] = {};
        for (size_t i = 0; i < 16 && i < p.bytes.size(); ++i) b[i] = p.bytes[i];
        return sqlite3_bind_blob(statement, index, b, 16, SQLITE_TRANSIENT);
    }
    case 9:
        if (static_cast<uint64_t>(p.integer) > static_cast<uint64_t>(INT64_MAX)) return -1;  // refused by the library
        return sqlite3_bind_int64(statement, index, p.integer);
    case 10: return sqlite3_bind_double(statement, index, static_cast<double>(static_cast<float>(p.real)));
    default: return sqlite3_bind_null(statement, index);
    }
}

// What a raw run of the SQL gives: its rows and their cells (CellText.h), the distinct column
// names, and whether every column's name is its own.
struct RawRun {
    long rows = -1;  // -1: it fails or is not read-only
    std::vector<std::vector<std::string>> cells;
    std::vector<std::u16string> names;
    int distinctNames = 0;
};

RawRun RunRaw(sqlite3* db, const std::u16string& sql, const std::vector<Parameter>& parameters) {
    RawRun run;
    sqlite3_stmt* statement = nullptr;
    String text(sql);
    if (sqlite3_prepare16_v2(db, text.data(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        return run;
    }
    long rows = 0;
    bool usable = sqlite3_stmt_readonly(statement);
    for (size_t i = 0; usable && i < parameters.size(); ++i)
        usable = BindRaw(statement, static_cast<int>(i + 1), parameters[i]) == SQLITE_OK;
    int code = SQLITE_DONE;
    g_budget = 20000;
    while (usable && (code = sqlite3_step(statement)) == SQLITE_ROW) {
        ++rows;
        int count = sqlite3_column_count(statement);
        if (run.names.empty()) {
            std::set<std::u16string> distinct;  // a repeated name is one member
            for (int k = 0; k < count; ++k) {
                auto name = static_cast<const char16_t*>(sqlite3_column_name16(statement, k));
                run.names.push_back(name ? name : u"");
                distinct.insert(run.names.back());
            }
            run.distinctNames = static_cast<int>(distinct.size());
        }
        auto& row = run.cells.emplace_back();
        for (int k = 0; k < count; ++k) row.push_back(MorvaneTest::EngineCell(statement, k));
    }
    sqlite3_finalize(statement);
    if (usable && code == SQLITE_DONE) run.rows = rows;
    return run;
}

// Every value of every row is its column's raw cell; a member without a column holds null.
void CheckCells(impl::StateVector* rows, const RawRun& raw) {
    std::map<std::u16string, size_t> columns;
    for (size_t k = 0; k < raw.names.size(); ++k) columns[raw.names[k]] = k;
    for (uint32_t r = 0; r < impl::SizeOf(rows); ++r) {
        auto* state = impl::ImplementationOf<impl::PersistentState>(impl::ElementAt(rows, r).get());
        Platform::com_ptr<impl::ValueVector> values = state->Values();
        for (uint32_t i = 0; i < impl::SizeOf(values.get()); ++i) {
            auto* value = impl::ImplementationOf<impl::PersistentValue>(impl::ElementAt(values.get(), i).get());
            Platform::com_ptr<abi::IMetadataMember> heldMember = value->Member();
            auto* member = impl::ImplementationOf<impl::MetadataMember>(heldMember.get());
            auto column = columns.find(std::u16string(member->Name().view()));
            std::string expected = column == columns.end() ? "null" : raw.cells[r][column->second];
            std::string got = MorvaneTest::WithoutKind(MorvaneTest::BoxCell(Platform::Object::FromAbi(value->Value().get())));
            if (got != expected) {
                std::fprintf(stderr, "row %u value %u read as %s, the raw cell is %s\n", r, i, got.c_str(), expected.c_str());
                std::abort();
            }
        }
    }
}

// The rows ReadCells hands over, each cell as BoxCell writes the box a read would make of it.
struct HandedRows {
    std::vector<std::vector<std::string>> rows;

    static Platform::abi::HRESULT Take(void* context, uint32_t count, const abi::RowCell* cells) noexcept {
        auto& handed = *static_cast<HandedRows*>(context);
        try {
            auto& row = handed.rows.emplace_back();
            for (uint32_t i = 0; i < count; ++i)
                row.push_back(MorvaneTest::WithoutKind(MorvaneTest::BoxCell(MorvaneTest::BoxOfCell(cells[i]))));
            return Platform::abi::S_OK;
        } catch (...) {
            return Platform::abi::E_OUTOFMEMORY;
        }
    }
};

// Every cell handed over is its column's raw cell, by the member's name; a member without a
// column is null.
void CheckHandedCells(const HandedRows& handed, const impl::MetadataClass& metadata, const RawRun& raw) {
    std::map<std::u16string, size_t> columns;
    for (size_t k = 0; k < raw.names.size(); ++k) columns[raw.names[k]] = k;
    for (size_t r = 0; r < handed.rows.size(); ++r) {
        for (uint32_t i = 0; i < handed.rows[r].size(); ++i) {
            auto* member = impl::ImplementationOf<impl::MetadataMember>(metadata.KnownMemberAt(i).get());
            auto column = columns.find(std::u16string(member->Name().view()));
            std::string expected = column == columns.end() ? "null" : raw.cells[r][column->second];
            if (handed.rows[r][i] != expected) {
                std::fprintf(stderr, "row %zu cell %u handed over as %s, the raw cell is %s\n", r, i, handed.rows[r][i].c_str(),
                             expected.c_str());
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = Setup();
    MorvaneFuzz::Input input(data, size);
    uint8_t flags = input.Byte();
    std::u16string sql = input.Until(0xFF, flags & 1);
    std::vector<Parameter> parameters;
    while (!input.Empty() && parameters.size() < 40) {
        Parameter p{input.Byte() % 11, 0, 0, {}, {}};
        if (p.tag == 0 || p.tag == 1 || p.tag == 5 || p.tag == 9) p.integer = input.Value<int64_t>();
        if (p.tag == 2 || p.tag == 10) p.real = input.Value<double>();
        if (p.tag == 3) p.text = (flags & 2) ? input.Units() : input.Narrow();
        if (p.tag == 7 || p.tag == 8)
            for (char16_t unit : input.Narrow()) p.bytes.push_back(static_cast<uint8_t>(unit));
        parameters.push_back(std::move(p));
    }

    RawRun before = RunRaw(world.raw, sql, parameters);
    long expected = before.rows;
    int columns = before.distinctNames;

    impl::ObjectList boxed;
    for (const Parameter& p : parameters) boxed.push_back(Box(p));
    auto metadata = com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"T")));
    if (flags & 4) metadata->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false);
    if (flags & 8) metadata->AddMember(String(u"System.String"), String(u"Name"), true, false, false);
    g_budget = 20000;
    com_ptr<impl::ResultInfo> result;
    // With flag bit 5 the rows are handed over as cells (ReadCells) instead of made states.
    const bool asCells = (flags & 32) != 0;
    HandedRows handed;
    try {
        auto* givenClass = (flags & 16) ? nullptr : static_cast<abi::IMetadataClass*>(metadata.get());
        if (asCells) {
            auto parameterVector = impl::MakeVector<Platform::abi::IInspectable>();
            for (const auto& parameter : boxed) impl::AppendTo(parameterVector.get(), parameter.get());
            result = world.database->ReadCells(String(sql), parameterVector.get(), givenClass, nullptr, &HandedRows::Take, &handed,
                                               impl::SinkStop::Never);
        } else {
            result = world.database->ReadDataCopied(String(sql), boxed, givenClass);
        }
    } catch (const Platform::HResultError&) {
        // a platform failure at the boundary (a value that is no box, say): reported, not a crash
    }

    sqlite3* connection = world.database->TEST_Handle();
    if (connection && sqlite3_next_stmt(connection, nullptr)) {
        std::fprintf(stderr, "a statement was left unfinalized\n");
        std::abort();
    }
    if (!result) return 0;
    if (asCells) {
        if (!result->HasError() && expected >= 0 && static_cast<long>(handed.rows.size()) != expected) {
            std::fprintf(stderr, "ReadCells handed over %zu rows, a raw run gave %ld\n", handed.rows.size(), expected);
            std::abort();
        }
        if (!result->HasError() && expected > 0 && !(flags & 16) && columns == static_cast<int>(before.names.size())) {
            RawRun after = RunRaw(world.raw, sql, parameters);
            if (after.cells == before.cells) CheckHandedCells(handed, *metadata, before);
        }
        return 0;
    }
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
    if (!result->HasError() && expected > 0 && columns == static_cast<int>(before.names.size())) {
        RawRun after = RunRaw(world.raw, sql, parameters);
        if (after.cells == before.cells) CheckCells(rows.get(), before);
    }
    return 0;
}
