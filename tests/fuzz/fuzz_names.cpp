// Hostile class and member names, type names and flags through the statement builders and a
// real save. The input is a class name and up to eight members (name, type selector, flags),
// names as UTF-16 units (quotes, brackets, ";", "--", U+0000 and lone surrogates included).
//
// Checked: every statement text either fails to prepare or prepares whole (nothing after it)
// with exactly the parameters its members call for; a class or member name holding U+0000
// never prepares; a table that is created has exactly the members' names as columns, in
// order; and a state saved into it reads back, through a raw connection, with its values.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Platform/Object.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/ResultInfo.h"
#include "base/Vectors.h"
#include "support/FaultVfs.h"

using namespace MorvaneData::Storage;
using Platform::com_ptr;
using Platform::String;

namespace {

// The position is the type selector. The save below relies on 0 to 4 being these types in this
// order, and the selector is taken modulo 8, so the table's length and that modulus must change
// together.
const char16_t* const kTypes[] = {u"System.Int32", u"System.Int64", u"System.String", u"System.Double", u"System.Boolean", u"",
                                  u"System.Guid",  u"String"};

[[noreturn]] void Fault(const std::string& what, const std::u16string& text) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), String(text).ToUtf8().c_str());
    // Aborting is what makes the fuzzer record the input as a failure.
    std::abort();
}

struct Member {
    std::u16string name;
    int type;
    bool nullable, key, autoIncrement, check;
};

bool HasNul(const std::u16string& text) { return text.find(u'\0') != std::u16string::npos; }

// Prepares text; checks the tail and the parameter count. True when it prepared.
bool PrepareChecked(sqlite3* db, const std::u16string& text, int parameters, sqlite3_stmt** out = nullptr) {
    sqlite3_stmt* statement = nullptr;
    const void* tail = nullptr;
    // The tail SQLite returns points into this copy, so it must stay alive until the tail has been
    // examined.
    String copy(text);
    // With length -1 SQLite reads up to the first U+0000, so a name holding one cuts the statement
    // off in the middle of that name.
    int code = sqlite3_prepare16_v2(db, copy.data(), -1, &statement, &tail);
    if (code != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        return false;
    }
    const char16_t* rest = static_cast<const char16_t*>(tail);
    while (rest && (*rest == u' ' || *rest == u'\r' || *rest == u'\n' || *rest == u'\t' || *rest == u';')) ++rest;
    // Blanks and semicolons may follow. Anything else means that a name ended its quoting early
    // and its remainder was taken as further SQL.
    if (rest && *rest) Fault("text after the statement", text);
    // A name that escaped its quoting could also add a "?" of its own, which shows up here as a
    // wrong count. A negative parameters turns this check off.
    if (parameters >= 0 && sqlite3_bind_parameter_count(statement) != parameters)
        Fault("parameter count " + std::to_string(sqlite3_bind_parameter_count(statement)) + " for " + std::to_string(parameters), text);
    // The caller owns the statement and must finalize it, but only when the result is true.
    if (out) *out = statement;
    else sqlite3_finalize(statement);
    return true;
}

std::string Utf8(const std::u16string& text) { return String(text).ToUtf8(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set up once per process and shared by all inputs, which is why the database file in it is
    // removed around each save.
    static std::string folder = [] {
        char pattern[] = "/tmp/morvane-fuzz-names-XXXXXX";
        std::string made = mkdtemp(pattern);
        MorvaneTest::FaultVfs::Install();
        MorvaneTest::FaultVfs::Jail(made + "/");
        return made;
    }();

    MorvaneFuzz::Input input(data, size);
    // Bit 0 reads the class name as two-byte units, bit 1 does the same for member names, and bit
    // 2 asks for the real save. Mode 5, for example, means a wide class name, narrow member names
    // and a save.
    uint8_t mode = input.Byte();
    std::u16string className = (mode & 1) ? input.Units() : input.Narrow();
    std::vector<Member> members;
    // Input that ends inside a member still yields that member: the missing bytes read as zero,
    // giving type 0 and no flags.
    while (!input.Empty() && members.size() < 8) {
        Member m;
        m.name = (mode & 2) ? input.Units() : input.Narrow();
        m.type = input.Byte() % 8;
        uint8_t flags = input.Byte();
        m.nullable = flags & 1;
        m.key = flags & 2;
        m.autoIncrement = flags & 4;
        m.check = flags & 8;
        members.push_back(std::move(m));
    }

    auto metadata = com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(className)));
    std::vector<com_ptr<impl::MetadataMember>> made;
    int inserted = 0, assigned = 0, compared = 0, keys = 0;
    bool anyNul = HasNul(className);
    for (const Member& m : members) {
        made.push_back(metadata->AddMember(String(kTypes[m.type]), String(m.name), m.nullable, m.key, m.check));
        made.back()->IsAutoIncrement(m.autoIncrement);
        // These counts predict the parameters independently of the builders. Take an
        // auto-increment key, a plain member and a check member: insert binds 2, update binds 2
        // assigned plus 2 compared, and delete binds 1. The check member counts twice in the
        // update, once for its new value and once for the old one.
        inserted += !m.autoIncrement;
        assigned += !m.key;
        compared += m.key || m.check;
        keys += m.key;
        anyNul = anyNul || HasNul(m.name);
    }

    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
    // Otherwise SQLite may accept an unknown double-quoted name as a string literal, and a
    // statement naming a wrong column would still prepare.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    const std::u16string& create = metadata->CreateTableStatement();
    sqlite3_stmt* statement = nullptr;
    bool created = false;
    if (PrepareChecked(db, create, 0, &statement)) {
        if (anyNul) Fault("a name holding U+0000 prepared", create);
        // A refused statement is no fault; it leaves created false and the checks that need the
        // table are skipped.
        created = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_finalize(statement);
    }
    // The result is ignored because the tail and count checks inside are what matters.
    PrepareChecked(db, metadata->TableInfoStatement(), 0);
    if (created) {
        // Exactly the members' names, in order, and nothing else.
        std::u16string columns, expected;
        // %q doubles single quotes, so the class name stays inside its literal.
        char* sql = sqlite3_mprintf("select name from pragma_table_info('%q') order by cid", Utf8(className).c_str());
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        sqlite3_free(sql);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            columns += static_cast<const char16_t*>(sqlite3_column_text16(statement, 0));
            // The separator keeps the boundaries visible: without it, columns "ab", "c" would
            // compare equal to "a", "bc".
            columns += u'\x1F';
        }
        sqlite3_finalize(statement);
        for (const Member& m : members) expected += m.name + u'\x1F';
        if (columns != expected) Fault("the table's columns are not the members' names", create);

        // SQLite resolves tables and columns while preparing, so these statements can be checked
        // only once the table exists.
        bool insertOk = PrepareChecked(db, metadata->InsertStatement(), inserted);
        PrepareChecked(db, metadata->UpdateStatement(), assigned + compared);
        if (keys) PrepareChecked(db, metadata->DeleteStatement(), keys);
        for (auto& member : made) PrepareChecked(db, metadata->AddColumnStatement(*member), 0);

        // A real save through the engine, read back raw: only for plain keys and known types.
        bool plain = insertOk && !members.empty() && keys <= 1;
        // The switch below boxes types 0 to 4 only. Auto-increment members are left out because
        // the insert binds no value for them.
        for (const Member& m : members) plain = plain && !m.autoIncrement && m.type <= 4;
        if (plain && (mode & 4)) {
            std::string path = folder + "/names.db3";
            unlink(path.c_str());
            try {
                auto database = impl::Database::Create(String::FromUtf8(path), abi::DatabaseLocation::FullPath);
                impl::AppendTo<abi::IMetadataClass>(database->MetadataClasses().get(), metadata.get());
                com_ptr<impl::ResultInfo> schema = database->UpdateSchema();
                auto state = com_ptr<impl::PersistentState>::attach(new impl::PersistentState(metadata.get()));
                std::vector<std::string> expectedValues;
                for (uint32_t i = 0; i < members.size(); ++i) {
                    // Values differ by member: with 20 bytes of input, members 0, 1 and 2 get 20,
                    // 27 and 34.
                    int32_t value = static_cast<int32_t>(i * 7 + size);
                    com_ptr<Platform::abi::IInspectable> box;
                    switch (members[i].type) {
                    case 2: box = Platform::box_value(String(u"v" + members[i].name.substr(0, 3))).pointer(); break;
                    case 3: box = Platform::box_value(value + 0.5).pointer(); break;
                    case 4:
                        box = Platform::box_value(value % 2 == 0).pointer();
                        value %= 2;
                        // The expected number becomes what the boxed boolean reads back as: 34 is
                        // even, boxes true and expects 1; 27 boxes false and expects 0.
                        value = value == 0;
                        break;
                    case 1: box = Platform::box_value(int64_t{value}).pointer(); break;
                    default: box = Platform::box_value(value).pointer(); break;
                    }
                    expectedValues.push_back(members[i].type == 2 ? "" : std::to_string(value));
                    state->AppendValue(i, false, box.get());
                }
                state->Status(2);
                com_ptr<impl::ResultInfo> saved = database->SaveChanges({com_ptr<abi::IPersistentState>::wrap(state.get())});
                database->Dispose();
                // An error result is an acceptable answer to a hostile name. Only a save that
                // claims success must be found in the file.
                if (!schema->HasError() && !saved->HasError()) {
                    sqlite3* raw = nullptr;
                    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, "unix");
                    std::string select = "select ";
                    for (size_t i = 0; i < members.size(); ++i) {
                        // %w doubles double quotes, the escaping a quoted identifier needs.
                        char* quoted = sqlite3_mprintf("%s\"%w\"", i ? ", " : "", Utf8(members[i].name).c_str());
                        select += quoted;
                        sqlite3_free(quoted);
                    }
                    char* from = sqlite3_mprintf(" from \"%w\"", Utf8(className).c_str());
                    select += from;
                    sqlite3_free(from);
                    if (sqlite3_prepare_v2(raw, select.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
                        sqlite3_step(statement) != SQLITE_ROW)
                        Fault("the saved row cannot be read back: " + std::string(sqlite3_errmsg(raw)), create);
                    for (size_t i = 0; i < members.size(); ++i) {
                        // Text and floating-point columns are selected but not compared; for them
                        // the check is that the row can be read under their names.
                        if (members[i].type == 2 || members[i].type == 3) continue;
                        std::string got = std::to_string(sqlite3_column_int64(statement, static_cast<int>(i)));
                        if (got != expectedValues[i]) Fault("column " + std::to_string(i) + " read back " + got, create);
                    }
                    // The file was removed before the save, so it must hold this one row and no
                    // other.
                    if (sqlite3_step(statement) != SQLITE_DONE) Fault("more than the saved row", create);
                    sqlite3_finalize(statement);
                    sqlite3_close(raw);
                }
            } catch (const Platform::HResultError&) {
                // refused at the boundary: a caller's error, not a fault
            }
            // Placed after the catch so that a refused save also leaves no file for the next
            // input.
            unlink(path.c_str());
        }
    }
    sqlite3_close(db);
    return 0;
}
