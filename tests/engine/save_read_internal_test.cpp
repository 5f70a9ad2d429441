// Saving and reading seen from inside: the statements a save runs on the component's own
// connection (collected with the engine's statement trace), the statements the connection
// keeps from one save to the next, and that no way out of a save or a read, failed or thrown,
// leaves a statement running on that connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "engine/Database.h"
#include "engine/StatementCache.h"
#include "base/Vectors.h"
#include "metadata/MetadataClass.h"
#include "records/NewStates.h"
#include "records/PersistentState.h"
#include "records/RowMemory.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"
#include "support/TempFolder.h"

using namespace MorvaneData::Storage;
using MorvaneTest::RawExec;
using MorvaneTest::RawReader;
using Platform::box_value;
using Platform::com_ptr;
using Platform::Object;
using Platform::String;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

using Words = std::vector<std::string>;

// The first word of every statement stepped on the connection.
int CollectFirstWord(unsigned kind, void* context, void*, void* text) {
    const char* sql = static_cast<const char*>(text);
    if (kind == SQLITE_TRACE_STMT && sql) {
        std::string_view all(sql);
        static_cast<Words*>(context)->emplace_back(all.substr(0, all.find(' ')));
    }
    return 0;
}

// Classes and states made by the component's code linked into this program.
MetadataClass NewClass(const char16_t* name) {
    return MetadataClass(com_ptr<sabi::IMetadataClass>(com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(name)))));
}

PersistentState NewState(const MetadataClass& metadata, int32_t status, std::initializer_list<Object> values, uint32_t firstMember) {
    PersistentState state(
        com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(metadata.abi()))));
    uint32_t index = firstMember;
    for (const Object& value : values) state.AddValue(index++, false, value);
    state.Status(status);
    return state;
}

Vector<PersistentState> List(std::initializer_list<PersistentState> states) { return Vector<PersistentState>::Make(states); }

class SaveInternals : public ::testing::Test {
public:
    void SetUp() override {
        db = Database(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(File()), sabi::DatabaseLocation::FullPath)));
        person = NewClass(u"Person");
        person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        person.AddMember(u"System.String", u"Title", true, false, false);
        person.AddMember(u"System.Int32", u"Age", false, false, false);
        person.AddMember(u"System.Int32", u"Version", false, false, true);
        db.MetadataClasses().Append(person);
        ASSERT_EQ(db.UpdateSchema().ErrorCode(), 0);
        sqlite3_trace_v2(Connection(), SQLITE_TRACE_STMT, CollectFirstWord, &stepped);
    }
    void TearDown() override { db.Close(); }

    std::string File() const { return folder / "store.db3"; }
    sqlite3* Connection() const { return impl::ImplementationOf<impl::Database>(db.abi())->TEST_Handle(); }

    PersistentState NewPerson(const Object& age) const {
        return NewState(person, PersistentStatus::New, {box_value(u"Ada"), age, box_value(1)}, 1);
    }
    PersistentState StoredPerson(int64_t id, const Object& version, int32_t status) const {
        return NewState(person, status, {box_value(id), box_value(u"Ada"), box_value(36), version}, 0);
    }

    // Runs save while another connection holds a shared lock on the file.
    ResultInfo SaveUnderReader(const Vector<PersistentState>& states) const {
        RawReader reader(File());
        sqlite3_stmt* reading = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(reader.get(), "select * from Person", -1, &reading, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(reading), SQLITE_ROW);
        ResultInfo result = db.SaveChanges(states);
        sqlite3_finalize(reading);
        return result;
    }

    MorvaneTest::TempFolder folder;
    Database db;
    MetadataClass person = nullptr;
    Words stepped;
};

TEST_F(SaveInternals, SaveRunsInOneTransaction) {
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 2)"));
    struct Case {
        const char* what;
        std::function<Vector<PersistentState>(SaveInternals&)> states;
        int32_t code;
        Words words;
    };
    const Case cases[] = {
        {"null list", [](SaveInternals&) { return Vector<PersistentState>(nullptr); }, 0, {"begin", "commit"}},
        {"only unchanged",
         [](SaveInternals& t) { return List({t.StoredPerson(42, box_value(2), PersistentStatus::Unchanged)}); },
         0,
         {"begin", "commit"}},
        {"two inserts",
         [](SaveInternals& t) {
             return List({t.NewPerson(box_value(1)), t.NewPerson(box_value(2))});
         },
         0,
         {"begin", "INSERT", "INSERT", "commit"}},
        {"second of three fails",
         [](SaveInternals& t) {
             return List(
                 {t.NewPerson(box_value(1)), t.StoredPerson(42, box_value(1), PersistentStatus::Modified), t.NewPerson(box_value(3))});
         },
         23,
         {"begin", "INSERT", "UPDATE", "rollback"}},
        {"refused value after an insert",
         [](SaveInternals& t) {
             return List({t.NewPerson(box_value(1)), t.NewPerson(box_value(Platform::Point{1, 2}))});
         },
         1,
         {"begin", "INSERT", "rollback"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stepped.clear();
        EXPECT_EQ(db.SaveChanges(c.states(*this)).ErrorCode(), c.code);
        EXPECT_EQ(stepped, c.words);
    }
}

TEST_F(SaveInternals, ThrownSaveAndRefusedCommitAreRolledBack) {
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 2)"));
    EXPECT_HRESULT(pabi::E_NOINTERFACE, db.SaveChanges(List({NewPerson(box_value(1)), StoredPerson(42, nullptr, 4)})));
    EXPECT_EQ(stepped, (Words{"begin", "INSERT", "rollback"}));
    EXPECT_TRUE(sqlite3_get_autocommit(Connection()));

    stepped.clear();
    EXPECT_EQ(SaveUnderReader(List({NewPerson(box_value(1))})).ErrorCode(), SQLITE_BUSY);
    EXPECT_EQ(stepped, (Words{"begin", "INSERT", "commit", "rollback"}));
    EXPECT_TRUE(sqlite3_get_autocommit(Connection()));
}

// Every way out of an operation leaves no statement running (the kept ones are reset), no
// transaction open, and a connection that closes cleanly.
TEST_F(SaveInternals, NoStatementIsLeftBehind) {
    EXPECT_TRUE(RawExec(File(),
                        "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 2);"
                        "create table Narrow (A INTEGER);"
                        "create table Tag (Code INTEGER PRIMARY KEY, Label VARCHAR)"));
    MetadataClass narrow = NewClass(u"Narrow");
    narrow.AddMember(u"System.Int32", u"A", false, false, false);
    narrow.AddMember(u"System.Int32", u"B", false, false, false);
    MetadataClass tag = NewClass(u"Tag");
    tag.AddMember(u"System.Int64", u"Code", false, true, false);
    tag.AddMember(u"System.String", u"Label", true, false, false);
    MetadataClass membersless = NewClass(u"");
    membersless.Members(nullptr);

    constexpr int32_t kThrown = -1;
    struct Case {
        const char* what;
        int32_t code;
        std::function<ResultInfo()> run;
    };
    auto save = [&](std::initializer_list<PersistentState> states) { return db.SaveChanges(List(states)); };
    auto read = [&](const char16_t* sql, std::initializer_list<Object> parameters, const MetadataClass& cls) {
        return db.ReadData(sql, Vector<Object>::Make(parameters), cls);
    };
    const Case cases[] = {
        {"save: statement does not prepare", SQLITE_ERROR,
         [&] {
             return save({NewState(narrow, PersistentStatus::New, {box_value(1), box_value(2)}, 0)});
         }},
        {"save: one value too many", SQLITE_RANGE,
         [&] {
             return save({NewPerson(box_value(1)), StoredPerson(7, box_value(1), PersistentStatus::New)});
         }},
        {"save: step fails", SQLITE_CONSTRAINT,
         [&] {
             return save({NewState(tag, PersistentStatus::New, {box_value(int64_t{1}), box_value(u"a")}, 0),
                          NewState(tag, PersistentStatus::New, {box_value(int64_t{1}), box_value(u"b")}, 0)});
         }},
        {"save: conflict", 23,
         [&] {
             return save({NewPerson(box_value(1)), StoredPerson(42, box_value(1), PersistentStatus::Modified)});
         }},
        {"save: already deleted", 9, [&] { return save({StoredPerson(99, box_value(1), PersistentStatus::Deleted)}); }},
        {"save: refused type", 1,
         [&] {
             return save({NewPerson(box_value(1)), NewPerson(box_value(Platform::Point{1, 2}))});
         }},
        {"save: thrown after a prepared insert", kThrown,
         [&] {
             return save({NewPerson(box_value(1)), StoredPerson(42, box_value(int64_t{2}), PersistentStatus::Modified)});
         }},
        {"save: commit refused", SQLITE_BUSY, [&] { return SaveUnderReader(List({NewPerson(box_value(1))})); }},
        {"read: statement does not prepare", SQLITE_ERROR, [&] { return read(u"select * from Nowhere", {}, nullptr); }},
        {"read: refused parameter", 1, [&] { return read(u"select ? as A", {box_value(uint64_t{1} << 63)}, nullptr); }},
        {"read: parameter too many", SQLITE_RANGE,
         [&] {
             return read(u"select ? as A", {box_value(1), box_value(2)}, nullptr);
         }},
        {"read: step fails", SQLITE_ERROR,
         [&] { return read(u"select abs(Id - 9223372036854775807 - 1 - Id) as A from Person", {}, nullptr); }},
        {"read: thrown while matching columns", kThrown, [&] { return read(u"select 1 as A", {}, membersless); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t code = kThrown;
        try {
            code = c.run().ErrorCode();
        } catch (const Platform::HResultError&) {
        }
        EXPECT_EQ(code, c.code);
        ASSERT_TRUE(Connection());
        for (sqlite3_stmt* kept = sqlite3_next_stmt(Connection(), nullptr); kept; kept = sqlite3_next_stmt(Connection(), kept))
            EXPECT_FALSE(sqlite3_stmt_busy(kept)) << sqlite3_sql(kept);
        EXPECT_TRUE(sqlite3_get_autocommit(Connection())) << "a transaction was left open";

        db.AutoClose(true);
        ResultInfo closing = db.SaveChanges(nullptr);
        EXPECT_EQ(closing.ErrorCode(), 0) << closing.ErrorSource().ToUtf8();
        EXPECT_EQ(Connection(), nullptr);
        db.AutoClose(false);
        ASSERT_EQ(db.SaveChanges(nullptr).ErrorCode(), 0);  // opens again for the next case
    }
    EXPECT_EQ(RawReader(File()).Rows("select count(*) from Person"), (std::vector<std::vector<std::string>>{{"i:1"}}));
    EXPECT_EQ(RawReader(File()).Rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"t:ok"}}));
}

// The connection a Database opens: without SQLite's own per-call lock (the Database's operation
// lock serializes its use), on a file whose text is UTF-16 when the Database made it, and on
// the file the path names even where UTF-8 cannot carry the path as it is.
TEST_F(SaveInternals, TheConnectionTakesNoLockOfItsOwnAndMakesFilesUtf16) {
    EXPECT_EQ(sqlite3_db_mutex(Connection()), nullptr) << "opened without SQLite's serialized mode";
    EXPECT_EQ(RawReader(File()).Rows("PRAGMA encoding"), (std::vector<std::vector<std::string>>{{"t:UTF-16le"}}));

    const std::string utf8File = folder / "made-elsewhere.db3";
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(utf8File.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "create table Person (Id integer primary key, Title text, Age int, Version int)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    Database elsewhere(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(utf8File), sabi::DatabaseLocation::FullPath)));
    ASSERT_EQ(elsewhere.SaveChanges(List({NewPerson(box_value(40))})).ErrorCode(), 0);
    elsewhere.Close();
    EXPECT_EQ(RawReader(utf8File).Rows("PRAGMA encoding"), (std::vector<std::vector<std::string>>{{"t:UTF-8"}}))
        << "a file made by another program keeps its encoding";
    EXPECT_EQ(RawReader(utf8File).Rows("select Title, Age from Person"), (std::vector<std::vector<std::string>>{{"t:Ada", "i:40"}}));

    // A lone surrogate: the path is opened as sqlite3_open16 opens it, the same file each time.
    std::u16string odd(String::FromUtf8(folder / "odd-").view());
    odd += char16_t{0xD800};
    odd += u".db3";
    for (int round = 0; round < 2; ++round) {
        Database db16(com_ptr<sabi::IDatabase>(impl::Database::Create(String(odd), sabi::DatabaseLocation::FullPath)));
        db16.MetadataClasses().Append(person);
        ASSERT_EQ(db16.UpdateSchema().ErrorCode(), 0);
        if (round == 0) {
            ASSERT_EQ(db16.SaveChanges(List({NewPerson(box_value(41))})).ErrorCode(), 0);
        } else {
            EXPECT_EQ(db16.ReadData(u"select * from Person", person).Data().Size(), 1u) << "the same file again";
        }
        db16.Close();
    }
    sqlite3* direct = nullptr;
    ASSERT_EQ(sqlite3_open16(odd.c_str(), &direct), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(direct, "select count(*) from Person", -1, &count, nullptr), SQLITE_OK) << "the file sqlite3_open16 names";
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 1);
    sqlite3_finalize(count);
    sqlite3_close(direct);
}

// --- Statements kept on the connection from one save to the next --------------------------

// How many times each statement kept on the connection ran, by its first word.
std::vector<std::pair<std::string, int>> KeptRuns(sqlite3* connection) {
    std::vector<std::pair<std::string, int>> runs;
    for (sqlite3_stmt* kept = sqlite3_next_stmt(connection, nullptr); kept; kept = sqlite3_next_stmt(connection, kept)) {
        std::string_view sql(sqlite3_sql(kept));
        runs.emplace_back(sql.substr(0, sql.find(' ')), sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_RUN, 0));
    }
    std::sort(runs.begin(), runs.end());
    return runs;
}

TEST_F(SaveInternals, OneRowSavesCompileTheirStatementsOnce) {
    for (int age = 1; age <= 3; ++age) ASSERT_EQ(db.SaveChanges(List({NewPerson(box_value(age))})).ErrorCode(), 0);
    // The rollback is compiled in case the save fails, and never run.
    EXPECT_EQ(KeptRuns(Connection()),
              (std::vector<std::pair<std::string, int>>{{"INSERT", 3}, {"begin", 3}, {"commit", 3}, {"rollback", 0}}));
    EXPECT_EQ(RawReader(File()).Rows("select Id, Age, Version from Person order by Id"),
              (std::vector<std::vector<std::string>>{{"i:1", "i:1", "i:1"}, {"i:2", "i:2", "i:1"}, {"i:3", "i:3", "i:1"}}));
}

// Another class of the same table whose statement text differs: it never runs the first
// class's statement, even when made where a released one was.
TEST_F(SaveInternals, AClassOfOtherTextGetsItsOwnStatement) {
    ASSERT_EQ(db.SaveChanges(List({NewPerson(box_value(7))})).ErrorCode(), 0);
    for (int round = 0; round < 3; ++round) {
        MetadataClass titled = NewClass(u"Person");
        titled.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        titled.AddMember(u"System.String", u"Title", true, false, false);
        ResultInfo saved = db.SaveChanges(List({NewState(titled, PersistentStatus::New, {box_value(u"Bo")}, 1)}));
        ASSERT_EQ(saved.ErrorCode(), 0) << saved.ErrorMessage().ToUtf8();
    }
    EXPECT_EQ(RawReader(File()).Rows("select Title, Age from Person order by Id"),
              (std::vector<std::vector<std::string>>{{"t:Ada", "i:7"}, {"t:Bo", "n:NULL"}, {"t:Bo", "n:NULL"}, {"t:Bo", "n:NULL"}}));
}

// A kept statement meets the table as another connection left it: changed, it is compiled
// anew; gone, the save fails exactly as one that never kept a statement.
TEST_F(SaveInternals, AKeptStatementFollowsTheSchemaOfTheFile) {
    ASSERT_EQ(db.SaveChanges(List({NewPerson(box_value(1))})).ErrorCode(), 0);
    ASSERT_TRUE(RawExec(File(),
                        "drop table Person;"
                        "create table Person (Extra TEXT DEFAULT 'x', Age INTEGER, Version INTEGER, Title TEXT, Id INTEGER PRIMARY KEY)"));
    ASSERT_EQ(db.SaveChanges(List({NewPerson(box_value(2))})).ErrorCode(), 0);
    EXPECT_EQ(RawReader(File()).Rows("select Id, Title, Age, Version, Extra from Person"),
              (std::vector<std::vector<std::string>>{{"i:1", "t:Ada", "i:2", "i:1", "t:x"}}));

    // With the table gone, a kept statement fails as a statement prepared now does: also for a
    // value that cannot be bound, where preparing fails first once the connection has read the
    // file's new schema (here through a read of its own).
    ASSERT_TRUE(RawExec(File(), "drop table Person"));
    Database fresh(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(File()), sabi::DatabaseLocation::FullPath)));
    for (const Object& age : {box_value(3), box_value(Platform::Point{1, 2})}) {
        ASSERT_EQ(db.ReadData(u"select count(*) from sqlite_master", nullptr).ErrorCode(), 0);
        ResultInfo kept = db.SaveChanges(List({NewPerson(age)}));
        ResultInfo compiled = fresh.SaveChanges(List({NewPerson(age)}));
        EXPECT_EQ(kept.ErrorCode(), SQLITE_ERROR);
        EXPECT_EQ(kept.ErrorCode(), compiled.ErrorCode());
        EXPECT_EQ(kept.ErrorSource().ToUtf8(), compiled.ErrorSource().ToUtf8());
        EXPECT_EQ(kept.ErrorMessage().ToUtf8(), compiled.ErrorMessage().ToUtf8());
        // Each save failed: the next takes the statement of the save before again, never one
        // that failed.
        ASSERT_TRUE(RawExec(File(), "create table Person (Id INTEGER PRIMARY KEY, Title TEXT, Age INTEGER, Version INTEGER)"));
        ASSERT_EQ(db.SaveChanges(List({NewPerson(box_value(4))})).ErrorCode(), 0);
        ASSERT_TRUE(RawExec(File(), "drop table Person"));
    }
    fresh.Close();
}

// Saves of many classes keep a bounded number of statements, and the connection still closes.
TEST_F(SaveInternals, KeptStatementsAreBounded) {
    constexpr int kClasses = static_cast<int>(impl::StatementCache::kCapacity) + 8;
    for (int i = 0; i < kClasses; ++i) {
        String name = String::FromUtf8("T" + std::to_string(i));
        ASSERT_TRUE(RawExec(File(), "create table T" + std::to_string(i) + " (A INTEGER)"));
        MetadataClass table = NewClass(name.data());
        table.AddMember(u"System.Int32", u"A", false, false, false);
        ASSERT_EQ(db.SaveChanges(List({NewState(table, PersistentStatus::New, {box_value(i)}, 0)})).ErrorCode(), 0);
    }
    EXPECT_LE(KeptRuns(Connection()).size(), impl::StatementCache::kCapacity);
    EXPECT_EQ(RawReader(File()).Rows("select A from T" + std::to_string(kClasses - 1)),
              (std::vector<std::vector<std::string>>{{"i:" + std::to_string(kClasses - 1)}}));
    db.AutoClose(true);
    EXPECT_EQ(db.SaveChanges(nullptr).ErrorCode(), 0);
    EXPECT_EQ(Connection(), nullptr);
}

// A read's rows and the new states a bulk call makes of the same values take blocks of one size
// (the small integers' boxes are shared by both), so that the memory the rows give back serves
// the states that write them again, as a typed update of read records does.
TEST_F(SaveInternals, NewStatesOfReadValuesTakeTheMemoryTheReadRowsGaveBack) {
    constexpr uint32_t kRows = 16;
    Vector<PersistentState> stored = Vector<PersistentState>::Make({});
    for (uint32_t i = 0; i < kRows; ++i) stored.Append(NewPerson(box_value(static_cast<int32_t>(i))));
    ASSERT_EQ(db.SaveChanges(stored).ErrorCode(), 0);
    impl::RowMemory::Trim();

    std::vector<sabi::StateCell> cells;
    {
        ResultInfo read = db.ReadData(u"select * from Person", person);
        ASSERT_EQ(read.ErrorCode(), 0);
        ASSERT_EQ(read.Data().Size(), kRows);
        for (PersistentState row : read.Data()) {
            sabi::StateCell id{sabi::CellKind::Int64, 0, {}}, title{sabi::CellKind::String, 3, {}};
            sabi::StateCell age{sabi::CellKind::Int32, 0, {}}, version{sabi::CellKind::Int32, 0, {}};
            id.int64 = *row.ValueAt<int64_t>(0);
            title.text = u"Ada";
            age.int32 = *row.ValueAt<int32_t>(2);
            version.int32 = *row.ValueAt<int32_t>(3);
            cells.insert(cells.end(), {id, title, age, version});
        }
    }
    size_t given = impl::RowMemory::KeptBytes();
    ASSERT_GT(given, 0u) << "the read rows gave their blocks back";

    const uint32_t members[] = {0, 1, 2, 3};
    com_ptr<impl::StateVector> made = impl::MakeNewStates(person.abi(), PersistentStatus::Modified, members, kRows, cells.data(),
                                                          impl::CellKinds::UpToString);
    ASSERT_EQ(impl::SizeOf(made.get()), kRows);
    EXPECT_EQ(impl::RowMemory::KeptBytes(), 0u) << "of " << given << " bytes kept, some fit no new state";
    made = nullptr;
    EXPECT_EQ(impl::RowMemory::KeptBytes(), given);
}

}  // namespace
