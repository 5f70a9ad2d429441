// The schema check seen from inside: every statement the component's own connection runs
// while it makes sure a class's table and columns exist, and how often the operation frame
// opens the file. The statements are collected with the engine's statement trace on the
// connection of impl::Database; the file is then checked with an independent reader.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneData/Storage.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "support/EngineFixture.h"
#include "support/ExpectOk.h"
#include "support/TempFolder.h"

using namespace MorvaneData::Storage;
using MorvaneTest::RawExec;
using MorvaneTest::RawReader;
using MorvaneTest::TempFolder;
using Platform::box_value;
using Platform::com_ptr;
using Statements = std::vector<std::string>;
namespace sabi = MorvaneData::Storage::abi;

namespace {

// The context must point to a live Statements list, and the engine's text is copied into it, since
// the pointer belongs to the engine. For a statement trace, that text is the SQL as it was
// prepared, with parameters not filled in.
int CollectStatement(unsigned kind, void* context, void*, void* text) {
    const char* sql = static_cast<const char*>(text);
    // The engine also reports a trigger's start through this event, as text beginning with "--".
    // Those lines are dropped so that the list holds statements alone.
    if (kind == SQLITE_TRACE_STMT && sql && std::string_view(sql).substr(0, 2) != "--") static_cast<Statements*>(context)->push_back(sql);
    return 0;
}

// The pragmas every open runs to learn the file's journal mode and set the synchronous level for
// it (durability_tests checks them): not part of what an operation asks of the schema.
int CollectBeyondOpen(unsigned kind, void* context, void* statement, void* text) {
    std::string_view sql = text ? static_cast<const char*>(text) : "";
    for (std::string_view open : {"PRAGMA journal_mode", "PRAGMA synchronous"})
        if (sql.substr(0, open.size()) == open) return 0;
    return CollectStatement(kind, context, statement, text);
}

bool IsSchemaStatement(const std::string& sql) {
    for (std::string_view head : {"PRAGMA table_info(", "CREATE TABLE ", "alter table "})
        if (std::string_view(sql).substr(0, head.size()) == head) return true;
    return false;
}

// Order and repeats are kept, so tests can index the result: a table's read comes at its place
// before its create.
Statements SchemaOnly(const Statements& all) {
    Statements schema;
    for (const std::string& sql : all)
        if (IsSchemaStatement(sql)) schema.push_back(sql);
    return schema;
}

// Taking substr from position 0 can't throw: a text shorter than the head yields the whole text,
// which then simply compares unequal.
bool StartsWith(const std::string& text, std::string_view head) { return std::string_view(text).substr(0, head.size()) == head; }

// Classes and states made by the component's own code linked into this program (never
// through activation, which would load a second copy of it).
MetadataClass NewClass(const char16_t* name) {
    // The new object goes straight into a com_ptr, so nothing here has to delete it, and is then
    // passed on as the interface pointer the wrapper is built from.
    return MetadataClass(com_ptr<sabi::IMetadataClass>(com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(name)))));
}

// A New state with values for the members from firstMember on.
PersistentState NewState(const MetadataClass& metadata, std::initializer_list<Platform::Object> values, uint32_t firstMember = 0) {
    PersistentState state(
        com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(metadata.abi()))));
    // Values go to consecutive member indexes. With firstMember 1, the single value 3 lands on
    // member 1 and member 0 gets none, which is how a state leaves an auto-increment key to the
    // engine.
    uint32_t index = firstMember;
    for (const Platform::Object& value : values) state.AddValue(index++, false, value);
    // Set after the values, so the state ends up New whatever adding values does to its status.
    state.Status(PersistentStatus::New);
    return state;
}

// Leads from the public wrapper to the object behind it, for the TEST_ functions. The reference
// owns nothing, so db has to stay alive while it is used.
impl::Database& Impl(const Database& db) { return *impl::ImplementationOf<impl::Database>(db.abi()); }

std::vector<std::string> Columns(const std::string& path, const std::string& table) {
    RawReader reader(path);
    std::vector<std::string> names;
    // Field 1 of a table_info row is the column name. The reader marks each value with its type,
    // as in "i:1" or "t:ok", so "t:A" becomes "A" once the two leading characters are cut.
    for (const auto& row : reader.Rows("PRAGMA table_info('" + table + "')")) names.push_back(row[1].substr(2));
    return names;
}

// The names come sorted, so the order of creation doesn't matter to a comparison. Tables the
// engine makes for itself, such as the one behind AUTOINCREMENT, would be listed too.
std::vector<std::string> Tables(const std::string& path) {
    RawReader reader(path);
    std::vector<std::string> names;
    for (const auto& row : reader.Rows("select name from sqlite_master where type = 'table' order by name"))
        names.push_back(row[0].substr(2));
    return names;
}

// Each test gets its own folder and an empty statement list. A traced connection keeps the address
// of m_statements, so a Database must not outlive the fixture; as locals of the test body they go
// first. Several databases opened in one test write into the same list, in the order their
// statements run.
class SchemaTest : public ::testing::Test {
protected:
    std::string File(const std::string& name) const { return m_root / name; }

    // A Database on file with its connection open (AutoClose false) and traced.
    Database Open(const std::string& file) {
        Database db(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(file), sabi::DatabaseLocation::FullPath)));
        EXPECT_OK(db.UpdateSchema());  // no classes yet: opens (the open's pragmas run untraced)
        sqlite3* connection = Impl(db).TEST_Handle();
        // A fatal assertion can't be used in a function that returns a value, so the failure is
        // recorded and the next line guards against tracing a null connection.
        EXPECT_NE(connection, nullptr);
        // The trace belongs to this one connection. Should the Database close and open again, the
        // new connection would go unrecorded, so tests that use AutoClose need the fixture further
        // down.
        if (connection) sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &CollectStatement, &m_statements);
        return db;
    }
    // The statements run since the last call.
    Statements Take() { return std::exchange(m_statements, {}); }

    TempFolder m_root;
    Statements m_statements;
};

// --- The schema check through UpdateSchema --------------------------------------------------

using SchemaCheck = SchemaTest;

TEST_F(SchemaCheck, ExistingTableIsReadOnceThenTheCacheAnswersWithoutStatements) {
    std::string file = File("a.db3");
    ASSERT_TRUE(RawExec(file, "create table T(A INTEGER, B VARCHAR)"));
    Database db = Open(file);
    MetadataClass t = NewClass(u"T");
    t.AddMember(u"System.Int32", u"A", false, false, false);
    t.AddMember(u"System.String", u"B", true, false, false);
    db.MetadataClasses().Append(t);

    EXPECT_OK(db.UpdateSchema());
    // One read is enough because the file already has both columns; a missing one would show up
    // here as an alter.
    EXPECT_EQ(Take(), Statements{"PRAGMA table_info('T');"});
    EXPECT_OK(db.UpdateSchema());
    EXPECT_EQ(Take(), Statements{});

    db.AutoUpdateSchema(true);
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewState(t, {box_value(1), box_value(u"one")})})));
    // The save runs its own statements too, so only the schema ones are compared. The read below
    // is compared unfiltered, which also proves that it runs nothing beside the given select.
    EXPECT_EQ(SchemaOnly(Take()), Statements{});
    EXPECT_OK(db.ReadData(u"select A, B from T", t));
    EXPECT_EQ(Take(), Statements{"select A, B from T"});
}

TEST_F(SchemaCheck, MemberAddedLaterIsExactlyOneAddColumn) {
    struct Case {
        const char* what;
        bool tableInFile;  // else the first UpdateSchema creates it
    };
    for (Case c : {Case{"table read from the file", true}, Case{"table made by the create", false}}) {
        SCOPED_TRACE(c.what);
        std::string file = File(std::string(c.tableInFile ? "read" : "made") + ".db3");
        if (c.tableInFile) {
            ASSERT_TRUE(RawExec(file, "create table T(A INTEGER)"));
        }
        Database db = Open(file);
        MetadataClass t = NewClass(u"T");
        t.AddMember(u"System.Int32", u"A", false, false, false);
        db.MetadataClasses().Append(t);
        EXPECT_OK(db.UpdateSchema());
        Statements first = Take();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0], "PRAGMA table_info('T');");
        // With the table in the file, the read finds A and nothing more is needed: one statement.
        // In an empty file the read finds no columns and the create follows: two.
        EXPECT_EQ(first.size(), c.tableInFile ? 1u : 2u);

        // The class was appended before this member was added, yet the next update sees it: t and
        // the entry in the database's list share one class object.
        t.AddMember(u"System.Double", u"M", false, false, false);
        EXPECT_OK(db.UpdateSchema());
        // No table_info comes first: the columns known from the earlier check, read or created,
        // are enough to tell that M alone is missing.
        EXPECT_EQ(Take(), Statements{"alter table [T] add column [M] REAL"});
        EXPECT_OK(db.UpdateSchema());
        EXPECT_EQ(Take(), Statements{});
        EXPECT_EQ(Columns(file, "T"), (std::vector<std::string>{"A", "M"}));
    }
}

// SQLite has no tables without columns, so there is nothing valid to create. The read still
// happens, the update reports success and the file stays without tables.
TEST_F(SchemaCheck, ClassWithoutMembersOnlyAsksAndCreatesNothing) {
    std::string file = File("a.db3");
    Database db = Open(file);
    db.MetadataClasses().Append(NewClass(u"Empty"));
    ResultInfo result = db.UpdateSchema();
    EXPECT_OK(result);
    EXPECT_EQ(Take(), Statements{"PRAGMA table_info('Empty');"});
    EXPECT_EQ(Tables(file), std::vector<std::string>{});
}

TEST_F(SchemaCheck, ColumnNamesAreComparedExactlySoACaseVariantIsAddedAndRefused) {
    std::string file = File("a.db3");
    ASSERT_TRUE(RawExec(file, "create table T(A INTEGER)"));
    Database db = Open(file);
    MetadataClass t = NewClass(u"T");
    // The engine treats a and A as the same column, while the component's comparison doesn't. The
    // member therefore counts as missing, and the add is attempted and refused.
    t.AddMember(u"System.Int32", u"a", false, false, false);
    db.MetadataClasses().Append(t);

    ResultInfo result = db.UpdateSchema();
    EXPECT_EQ(result.ErrorCode(), SQLITE_ERROR);
    EXPECT_EQ(result.ErrorSource(), u"Database::AddColumn");
    EXPECT_EQ(result.ErrorMessage(), u"duplicate column name: a");
    // The engine refuses the add while compiling it, so only reads show in the trace: the
    // refusal names a column the file has, so the table is read once more (another connection
    // might have added it meanwhile) before the refusal is reported.
    EXPECT_EQ(Take(), (Statements{"PRAGMA table_info('T');", "PRAGMA table_info('T');"}));
    EXPECT_EQ(Columns(file, "T"), std::vector<std::string>{"A"});
}

TEST_F(SchemaCheck, ClassNamesDifferingInCaseAreSeparateEntriesEachReadFromTheFile) {
    std::string file = File("a.db3");
    ASSERT_TRUE(RawExec(file, "create table T(A INTEGER)"));
    Database db = Open(file);
    for (const char16_t* name : {u"T", u"t"}) {
        MetadataClass cls = NewClass(name);
        cls.AddMember(u"System.Int32", u"A", false, false, false);
        db.MetadataClasses().Append(cls);
    }
    EXPECT_OK(db.UpdateSchema());
    // The engine ignores case in table names, so both reads describe the one table T and both find
    // A. That is why neither class leads to a create, although each has its own cache entry.
    EXPECT_EQ(Take(), (Statements{"PRAGMA table_info('T');", "PRAGMA table_info('t');"}));
    EXPECT_OK(db.UpdateSchema());
    EXPECT_EQ(Take(), Statements{});
}

TEST_F(SchemaCheck, FailingClassStopsTheUpdateAfterTheClassesBeforeIt) {
    std::string file = File("a.db3");
    Database db = Open(file);
    MetadataClass first = NewClass(u"First"), bad = NewClass(u"Bad"), third = NewClass(u"Third");
    first.AddMember(u"System.Int32", u"A", false, false, false);
    // Two members marked as primary key make a create text the engine refuses while compiling it.
    // The refused create therefore leaves no line in the trace, only the read before it.
    bad.AddMember(u"System.Int32", u"K1", false, true, false);
    bad.AddMember(u"System.Int32", u"K2", false, true, false);
    third.AddMember(u"System.Int32", u"A", false, false, false);
    for (const MetadataClass& cls : {first, bad, third}) db.MetadataClasses().Append(cls);

    ResultInfo result = db.UpdateSchema();
    EXPECT_EQ(result.ErrorCode(), SQLITE_ERROR);
    EXPECT_EQ(result.ErrorSource(), u"Database::CreateTable");
    EXPECT_EQ(result.ErrorMessage(), u"table \"Bad\" has more than one primary key");
    Statements run = Take();
    // Read and create for First, then the read for Bad. Third isn't even asked about, and First's
    // table stays in the file: the failure doesn't undo what went before.
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0], "PRAGMA table_info('First');");
    EXPECT_TRUE(StartsWith(run[1], "CREATE TABLE [First]")) << run[1];
    EXPECT_EQ(run[2], "PRAGMA table_info('Bad');");
    EXPECT_EQ(Tables(file), std::vector<std::string>{"First"});
}

TEST_F(SchemaCheck, FileThatIsNoDatabaseFailsTheOpen) {
    std::string file = File("text.db3");
    {
        // The file is written and closed in its own block, so the text is on disk before the
        // engine looks at it.
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("this is plain text and certainly no database file, long enough to have a header\n", out);
        std::fclose(out);
    }
    // Built directly and not through Open, which expects its own first UpdateSchema to succeed and
    // would already fail here.
    Database db(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(file), sabi::DatabaseLocation::FullPath)));
    MetadataClass t = NewClass(u"T");
    t.AddMember(u"System.Int32", u"A", false, false, false);
    db.MetadataClasses().Append(t);
    ResultInfo result = db.UpdateSchema();
    EXPECT_EQ(result.ErrorCode(), SQLITE_NOTADB);
    EXPECT_EQ(result.ErrorSource(), u"Database::CreateConnection") << "the open reads the file's journal mode";
    EXPECT_EQ(result.ErrorMessage().ToUtf8(), sqlite3_errstr(SQLITE_NOTADB));
}

// One class on two files: the second file gets its table from the create text built for the
// first (without the member added since) and then the missing column.
TEST_F(SchemaCheck, CreateTextBuiltEarlierIsCompletedByAddColumn) {
    std::string firstFile = File("first.db3"), secondFile = File("second.db3");
    MetadataClass t = NewClass(u"T");
    t.AddMember(u"System.Int32", u"A", false, false, false);
    Database first = Open(firstFile);
    first.MetadataClasses().Append(t);
    EXPECT_OK(first.UpdateSchema());
    // Drops what the first database ran. Both databases trace into the same list, so without this
    // the count below would include the first file's statements.
    Take();

    t.AddMember(u"System.Int32", u"B", false, false, false);
    Database second = Open(secondFile);
    second.MetadataClasses().Append(t);
    EXPECT_OK(second.UpdateSchema());
    Statements run = Take();
    // The create text stays with the class and not with the database: the second file gets a table
    // with A alone, and the check then finds B missing and adds it.
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0], "PRAGMA table_info('T');");
    EXPECT_TRUE(StartsWith(run[1], "CREATE TABLE [T]")) << run[1];
    EXPECT_EQ(run[1].find("[B]"), std::string::npos) << "the text built before B was added";
    EXPECT_EQ(run[2], "alter table [T] add column [B] INTEGER");
    EXPECT_EQ(Columns(secondFile, "T"), (std::vector<std::string>{"A", "B"}));

    EXPECT_OK(second.SaveChanges(Vector<PersistentState>::Make({NewState(t, {box_value(1), box_value(2)})})));
    EXPECT_EQ(SchemaOnly(Take()), Statements{});
    EXPECT_EQ(RawReader(secondFile).Rows("select A, B from T"), (std::vector<std::vector<std::string>>{{"i:1", "i:2"}}));

    // The first database still knows its table with A alone, so it adds B without reading the
    // table again. What the second one learned about its own file doesn't carry over.
    EXPECT_OK(first.UpdateSchema());
    EXPECT_EQ(Take(), Statements{"alter table [T] add column [B] INTEGER"});
    EXPECT_EQ(Columns(firstFile, "T"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SchemaCheck, ChangedPathReadsTheNewFileAgain) {
    std::string firstFile = File("first.db3"), secondFile = File("second.db3");
    Database db(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(firstFile), sabi::DatabaseLocation::FullPath)));
    // The connection is closed after each operation, so the path changes while no file is open.
    // These connections aren't traced; the test judges by what the files contain.
    db.AutoClose(true);
    MetadataClass t = NewClass(u"T");
    t.AddMember(u"System.Int32", u"A", false, false, false);
    db.MetadataClasses().Append(t);
    EXPECT_OK(db.UpdateSchema());

    db.Path(String::FromUtf8(secondFile));
    // The class was already checked against the first file. If that knowledge were kept across the
    // path change, no table would be made here and the save below would fail.
    EXPECT_OK(db.UpdateSchema());
    EXPECT_EQ(Columns(secondFile, "T"), std::vector<std::string>{"A"});
    db.AutoUpdateSchema(true);
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewState(t, {box_value(7)})})));
    EXPECT_EQ(RawReader(secondFile).Rows("select A from T"), std::vector<std::vector<std::string>>{{"i:7"}});

    // And back: the first file's table is found again, not created twice.
    db.Path(String::FromUtf8(firstFile));
    EXPECT_OK(db.UpdateSchema());
    for (const std::string& path : {firstFile, secondFile})
        EXPECT_EQ(RawReader(path).Rows("PRAGMA integrity_check"), std::vector<std::vector<std::string>>{{"t:ok"}}) << path;
}

// Every connection the engine opens while it lives is traced into the fixture's list, so that
// operations with AutoClose (a new connection each) can be followed too; of the open's own
// pragmas, the list keeps the encoding of a file made anew.
class EveryConnectionTraced : public SchemaTest {
protected:
    void SetUp() override {
        // Set before the hook is registered, so that a connection opened from then on finds the
        // list to write to.
        s_statements = &m_statements;
        // The engine declares the hook without parameters but calls it with the connection, an
        // error text and its function table, hence the cast. The registration holds for the whole
        // process, not for one Database.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TraceNewConnection));
    }
    void TearDown() override {
        // Takes the same function pointer as the registration. Left in place, the hook would go on
        // tracing the connections of later tests.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&TraceNewConnection));
        s_statements = nullptr;
    }

private:
    // Static because the engine calls it as a plain function without an object, which is also why
    // the list is reached through a static pointer. Any result but SQLITE_OK would make the open
    // itself fail.
    static int TraceNewConnection(sqlite3* connection, const char**, const void*) {
        sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &CollectBeyondOpen, s_statements);
        return SQLITE_OK;
    }
    static inline Statements* s_statements = nullptr;
};

TEST_F(EveryConnectionTraced, AutoCloseKeepsTheCacheForTheSameFileAndDropsItForAReplacedOne) {
    std::string file = File("a.db3");
    Database db(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(file), sabi::DatabaseLocation::FullPath)));
    db.AutoClose(true);
    MetadataClass t = NewClass(u"T");
    t.AddMember(u"System.Int32", u"A", false, false, false);
    db.MetadataClasses().Append(t);
    EXPECT_OK(db.UpdateSchema());
    EXPECT_EQ(SchemaOnly(Take()).size(), 2u) << "read and create";

    EXPECT_OK(db.UpdateSchema());
    EXPECT_EQ(Take(), Statements{}) << "the same file, opened again";

    // Possible because AutoClose has released the file. The result is true only if there was a
    // file to remove, so this also confirms that the first update wrote one.
    ASSERT_TRUE(std::filesystem::remove(file));
    EXPECT_OK(db.UpdateSchema());
    Statements again = Take();
    // Encoding, read and create: the path is unchanged, but the cache was filled from the file
    // that is gone. Had it been trusted, the list would hold no read and no create.
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0], "PRAGMA encoding = 'UTF-16'") << "a file made anew stores its text as UTF-16";
    EXPECT_EQ(again[1], "PRAGMA table_info('T');");
    EXPECT_TRUE(StartsWith(again[2], "CREATE TABLE [T]")) << again[2];
    EXPECT_EQ(Columns(file, "T"), std::vector<std::string>{"A"});
}

// --- The schema check through SaveChanges and ReadData ---------------------------------------

using AutoUpdateSchema = SchemaTest;

TEST_F(AutoUpdateSchema, FirstSaveOrReadOfAClassMakesItsTableOnce) {
    struct Case {
        const char* what;
        bool save;
    };
    for (Case c : {Case{"save", true}, Case{"read", false}}) {
        SCOPED_TRACE(c.what);
        std::string file = File(std::string(c.what) + ".db3");
        Database db = Open(file);
        db.AutoUpdateSchema(true);
        MetadataClass t = NewClass(u"T");
        t.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        t.AddMember(u"System.Int32", u"A", false, false, false);
        // Each call builds a new state, so the second save inserts another row and doesn't repeat
        // the first object. For the read, the check has to come before the select, which would
        // otherwise fail on a missing table.
        auto operation = [&] {
            return c.save ? db.SaveChanges(Vector<PersistentState>::Make({NewState(t, {box_value(3)}, 1)}))
                          : db.ReadData(u"select Id, A from T", t);
        };
        EXPECT_OK(operation());
        Statements schema = SchemaOnly(Take());
        ASSERT_EQ(schema.size(), 2u);
        EXPECT_EQ(schema[0], "PRAGMA table_info('T');");
        EXPECT_TRUE(StartsWith(schema[1], "CREATE TABLE [T]")) << schema[1];
        EXPECT_OK(operation());
        EXPECT_EQ(SchemaOnly(Take()), Statements{});
        EXPECT_EQ(Columns(file, "T"), (std::vector<std::string>{"Id", "A"}));
    }
}

// A run of states of one class checks its table once, and every other class is checked as its
// states come: another table, and another class of the same table with a member more.
TEST_F(AutoUpdateSchema, ASaveChecksEveryClassOfItsListAsItComes) {
    std::string file = File("classes.db3");
    Database db = Open(file);
    db.AutoUpdateSchema(true);
    // t and tWithMore are separate class objects that name the same table.
    MetadataClass t = NewClass(u"T"), u = NewClass(u"U"), tWithMore = NewClass(u"T");
    for (const MetadataClass& c : {t, u, tWithMore}) c.AddMember(u"System.Int32", u"A", false, false, false);
    tWithMore.AddMember(u"System.Int32", u"B", true, false, false);
    auto states = Vector<PersistentState>::Make({NewState(t, {box_value(1)}), NewState(t, {box_value(2)}), NewState(u, {box_value(3)}),
                                                 NewState(t, {box_value(4)}), NewState(tWithMore, {box_value(5), box_value(6)})});
    EXPECT_OK(db.SaveChanges(states));
    Statements schema = SchemaOnly(Take());
    // Two for T, two for U and one alter for B. The fourth state returns to T and adds nothing,
    // and tWithMore needs no read of its own, because T's columns are already known by table name.
    ASSERT_EQ(schema.size(), 5u);
    EXPECT_EQ(schema[0], "PRAGMA table_info('T');");
    EXPECT_TRUE(StartsWith(schema[1], "CREATE TABLE [T]")) << schema[1];
    EXPECT_EQ(schema[2], "PRAGMA table_info('U');");
    EXPECT_TRUE(StartsWith(schema[3], "CREATE TABLE [U]")) << schema[3];
    EXPECT_TRUE(StartsWith(schema[4], "alter table [T] add column [B]")) << schema[4];
    // The first three rows were saved through the class without B, so they hold NULL there; 5 and
    // 6 come from the last state.
    EXPECT_EQ(RawReader(file).Rows("select A, B from T order by A"),
              (std::vector<std::vector<std::string>>{{"i:1", "n:NULL"}, {"i:2", "n:NULL"}, {"i:4", "n:NULL"}, {"i:5", "i:6"}}));
}

TEST_F(AutoUpdateSchema, OffMeansSaveAndReadRunNoSchemaStatement) {
    Database db = Open(File("a.db3"));
    MetadataClass t = NewClass(u"T");
    t.AddMember(u"System.Int32", u"A", false, false, false);
    // The switch is left at its default, which is off. The new file has no table T, so both the
    // save and the read fail, and neither tries to create it.
    ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make({NewState(t, {box_value(1)})}));
    EXPECT_TRUE(saved.HasError());
    ResultInfo read = db.ReadData(u"select A from T", t);
    EXPECT_TRUE(read.HasError());
    EXPECT_EQ(SchemaOnly(Take()), Statements{});
}

// --- The operation frame ----------------------------------------------------------------------

TEST(OpenCount, OncePerObjectOrOncePerOperationWithAutoClose) {
    TempFolder root;
    for (bool autoClose : {false, true}) {
        SCOPED_TRACE(autoClose ? "AutoClose" : "kept open");
        Database db(com_ptr<sabi::IDatabase>(
            impl::Database::Create(String::FromUtf8(root / (autoClose ? "closing.db3" : "open.db3")), sabi::DatabaseLocation::FullPath)));
        db.AutoClose(autoClose);
        EXPECT_EQ(Impl(db).TEST_OpenCount(), 0u) << "Create opens nothing";
        EXPECT_OK(db.UpdateSchema());
        EXPECT_OK(db.ReadData(u"select 1 as One"));
        // A save without states still counts as an operation that opens the file: it is the third
        // open in the AutoClose case below.
        EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make()));
        EXPECT_EQ(Impl(db).TEST_OpenCount(), autoClose ? 3u : 1u);
        // With AutoClose the handle is null again once the last operation has ended; otherwise the
        // connection from the first operation is still there.
        EXPECT_EQ(Impl(db).TEST_Handle() == nullptr, autoClose);
    }
}

}  // namespace
