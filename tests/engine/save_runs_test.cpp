// Saves of long runs of states of one class and kind, as an application makes them: each New
// state's row id, and, when the state at some position of the run fails, that state's exact
// result, what the states before and after it hold, and that the file is left as it was. The
// tables are made by another program where a case needs constraints, triggers or conflict
// clauses the component does not make itself.
#include <atomic>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "MorvaneData/Storage.h"
#include "engine/Database.h"
#include "engine/Save.h"
#include "engine/SaveRuns.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "support/EngineFixture.h"
#include "support/ForeignTextBox.h"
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

using Rows = std::vector<std::vector<std::string>>;

constexpr int kRun = 150;           // more than two several-row statements' worth, and a tail
constexpr int64_t kUntouched = -5;  // the row id every state starts with

MetadataClass NewClass(const char16_t* name) {
    return MetadataClass(com_ptr<sabi::IMetadataClass>(com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(name)))));
}

PersistentState NewState(const MetadataClass& metadata, int32_t status, const std::vector<Object>& values, uint32_t firstMember) {
    PersistentState state(
        com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(metadata.abi()))));
    uint32_t index = firstMember;
    for (const Object& value : values) state.AddValue(index++, false, value);
    state.Status(status);
    state.RowId(kUntouched);
    return state;
}

struct Result {
    int32_t code = 0;
    std::string source;
    std::string message;
    bool operator==(const Result&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Result& r) { return out << r.code << " [" << r.source << "] [" << r.message << "]"; }

class SaveRuns : public ::testing::Test {
public:
    void SetUp() override {
        db = Database(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(File()), sabi::DatabaseLocation::FullPath)));
    }
    void TearDown() override { db.Close(); }

    std::string File() const { return folder / "store.db3"; }

    // Item(Id auto-increment key, Code, Name), over a table made elsewhere (tableSql).
    MetadataClass ItemClass(const std::string& tableSql) const {
        EXPECT_TRUE(RawExec(File(), tableSql));
        MetadataClass item = NewClass(u"Item");
        item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        item.AddMember(u"System.Int32", u"Code", false, false, false);
        item.AddMember(u"System.String", u"Name", true, false, false);
        return item;
    }

    Result SaveAll(const std::vector<PersistentState>& states) {
        auto list = Vector<PersistentState>::Make();
        for (const PersistentState& state : states) list.Append(state);
        ResultInfo result = db.SaveChanges(list);
        return {result.ErrorCode(), result.ErrorSource().ToUtf8(), result.ErrorMessage().ToUtf8()};
    }

    Rows Read(const std::string& sql) const { return RawReader(File()).Rows(sql); }

    MorvaneTest::TempFolder folder;
    Database db{nullptr};
};

// Each Code's row id in the file.
std::map<int, int64_t> IdsByCode(const Rows& rows) {
    std::map<int, int64_t> ids;
    for (const auto& row : rows) ids[std::stoi(row[1].substr(2))] = std::stoll(row[0].substr(2));
    return ids;
}

// Every state's RowId is the row id its own row got, whatever ids the table holds already; a
// state with one value fewer writes NULL for the missing one, and a class without an
// auto-increment key leaves RowId alone.
TEST_F(SaveRuns, EveryNewStateGetsTheRowIdOfItsRow) {
    struct Case {
        const char* what;
        std::string table;
        bool autoIncrement;
    };
    const Case cases[] = {
        {"AUTOINCREMENT, empty", "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR)", true},
        {"AUTOINCREMENT, its sequence above every id",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR);"
         "insert into Item values (7, -1, 'a'), (900, -2, 'b'); delete from Item where Id = 900",
         true},
        {"integer key with gaps",
         "create table Item (Id INTEGER PRIMARY KEY, Code INTEGER, Name VARCHAR);"
         "insert into Item values (3, -1, 'a'), (10, -2, 'b'), (500, -3, 'c')",
         true},
        {"no key column, row ids only", "create table Item (Code INTEGER, Name VARCHAR); insert into Item values (-1, 'a')", true},
        {"a column named rowid that is not the row id",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR, rowid INTEGER default 7)", true},
        {"explicit keys", "create table Item (Id INTEGER PRIMARY KEY, Code INTEGER, Name VARCHAR)", false},
    };
    constexpr int kShort = 40;  // the state with one value fewer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(RawExec(File(), "drop table if exists Item"));
        MetadataClass item = ItemClass(c.table);
        if (!c.autoIncrement) item.Members().GetAt(0).IsAutoIncrement(false);
        std::vector<PersistentState> states;
        for (int i = 0; i < kRun; ++i) {
            std::vector<Object> values{box_value(i), box_value(String::FromUtf8("n" + std::to_string(i)))};
            if (i == kShort) values.pop_back();
            if (!c.autoIncrement) values.insert(values.begin(), box_value(int64_t{1000 + 3 * i}));
            states.push_back(NewState(item, PersistentStatus::New, values, c.autoIncrement ? 1 : 0));
        }
        ASSERT_EQ(SaveAll(states), Result{});
        std::map<int, int64_t> ids = IdsByCode(Read("select _rowid_, Code from Item where Code >= 0"));
        ASSERT_EQ(ids.size(), size_t{kRun});
        for (int i = 0; i < kRun; ++i) EXPECT_EQ(states[i].RowId(), c.autoIncrement ? ids[i] : kUntouched) << "state " << i;
        EXPECT_EQ(Read("select count(*) from Item where Name is null"), (Rows{{"i:1"}}));
        EXPECT_EQ(Read("select Name from Item where Code = " + std::to_string(kShort)), (Rows{{"n:NULL"}}));
    }
}

const std::string kItemInsert = "INSERT INTO [Item] ([Code],[Name]) values (@Code,@Name)";

// The state at position k of a run of New states fails (or, where the table ignores it, writes
// nothing): its result is exactly its own insert's, nothing is written, the states before it
// hold the row ids they got and the states after it are untouched.
TEST_F(SaveRuns, TheFailingStateOfARunOfInsertsReportsItsOwnResult) {
    const Result kDuplicate{SQLITE_CONSTRAINT, kItemInsert, "UNIQUE constraint failed: Item.Code"};
    const Result kNoName{SQLITE_CONSTRAINT, kItemInsert, "NOT NULL constraint failed: Item.Name"};
    struct Case {
        const char* what;
        std::string table;
        std::function<std::vector<Object>(int)> values;  // the failing state's values for Code, Name
        Result result;
        uint32_t firstMember = 1;
    };
    const std::string plain = "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER UNIQUE, Name VARCHAR NOT NULL)";
    auto named = [](int code) { return std::vector<Object>{box_value(code), box_value(u"n")}; };
    const Case cases[] = {
        {"a key already stored", plain, [&](int) { return named(-1); }, kDuplicate},
        {"a key a state before it wrote", plain, [&](int k) { return named(k - 1); }, kDuplicate},
        {"a value the column refuses", plain,
         [](int k) {
             return std::vector<Object>{box_value(k), nullptr};
         },
         kNoName},
        {"one value fewer: the missing one is NULL", plain, [](int k) { return std::vector<Object>{box_value(k)}; }, kNoName},
        {"one value too many",
         plain,
         [](int k) {
             return std::vector<Object>{box_value(int64_t{5000}), box_value(k), box_value(u"n")};
         },
         {SQLITE_RANGE, "PersistentState::Bind", "column index out of range"},
         0},
        {"a value that cannot be bound",
         plain,
         [](int k) {
             return std::vector<Object>{box_value(k), box_value(Platform::Point{1, 2})};
         },
         {1, "Support for type 'Platform.Point' is not implemented yet (TypeCode: Point).", ""}},
        {"a conflict clause that keeps the statement's earlier rows",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER UNIQUE ON CONFLICT FAIL, Name VARCHAR)",
         [&](int k) { return named(k - 1); }, kDuplicate},
        {"a conflict clause that rolls the transaction back",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER UNIQUE ON CONFLICT ROLLBACK, Name VARCHAR)",
         [&](int k) { return named(k - 1); }, kDuplicate},
        {"a trigger that refuses the row",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR);"
         "create trigger Refuse before insert on Item when NEW.Name = 'refused' begin select raise(abort, 'refused here'); end",
         [](int k) {
             return std::vector<Object>{box_value(k), box_value(u"refused")};
         },
         {SQLITE_CONSTRAINT, kItemInsert, "refused here"}},
    };
    for (const Case& c : cases) {
        for (int k : {0, 100, kRun - 1}) {
            SCOPED_TRACE(std::string(c.what) + ", state " + std::to_string(k));
            EXPECT_TRUE(RawExec(File(), "drop table if exists Item"));
            MetadataClass item = ItemClass(c.table + "; insert into Item (Id, Code, Name) values (1, -1, 'stored')");
            std::vector<PersistentState> states;
            for (int i = 0; i < kRun; ++i)
                states.push_back(i == k ? NewState(item, PersistentStatus::New, c.values(k), c.firstMember)
                                        : NewState(item, PersistentStatus::New, named(i), 1));
            EXPECT_EQ(SaveAll(states), c.result);
            EXPECT_EQ(Read("select Id, Code, Name from Item"), (Rows{{"i:1", "i:-1", "t:stored"}})) << "nothing is written";
            for (int i = 0; i < kRun; ++i) EXPECT_EQ(states[i].RowId(), i < k ? 2 + i : kUntouched) << "state " << i;
        }
    }
}

// Rows a table ignores, without failing: each state's RowId is then what its own insert left as
// the connection's last row id, the previous row's for an ignored one.
TEST_F(SaveRuns, RowsTheTableIgnoresLeaveTheLastRowIdBefore) {
    const std::string tables[] = {
        "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER UNIQUE ON CONFLICT IGNORE, Name VARCHAR)",
        "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR);"
        "create trigger Skip before insert on Item when NEW.Name = 'skip' begin select raise(ignore); end",
    };
    constexpr int kIgnored = 50;
    for (const std::string& table : tables) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(RawExec(File(), "drop table if exists Item"));
        MetadataClass item = ItemClass(table + "; insert into Item (Id, Code, Name) values (1, -1, 'stored')");
        std::vector<PersistentState> states;
        for (int i = 0; i < kRun; ++i)
            states.push_back(
                NewState(item, PersistentStatus::New, {box_value(i == kIgnored ? -1 : i), box_value(i == kIgnored ? u"skip" : u"n")}, 1));
        ASSERT_EQ(SaveAll(states), Result{});
        EXPECT_EQ(Read("select count(*) from Item"), (Rows{{"i:" + std::to_string(kRun)}}));
        std::map<int, int64_t> ids = IdsByCode(Read("select rowid, Code from Item where Code >= 0"));
        for (int i = 0; i < kRun; ++i) EXPECT_EQ(states[i].RowId(), i == kIgnored ? states[i - 1].RowId() : ids[i]) << "state " << i;
    }
}

// Throws when the save has read the values of the state marked by its row id.
constexpr int64_t kThrowsWhenRead = -9;
void ThrowForTheMarkedState(impl::PersistentState& state) {
    if (state.RowId() == kThrowsWhenRead) Platform::ThrowHResult(pabi::E_NOTIMPL, String(u"refused by the test"));
}

// A state whose reading throws, after states of its run were read and not yet written: the
// throw is the save's outcome, the states before it hold their row ids, nothing is written.
TEST_F(SaveRuns, AThrowWhileARunIsReadLeavesTheStatesBeforeItTheirRowIds) {
    MetadataClass item = ItemClass(
        "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR);"
        "insert into Item values (1, -1, 'stored')");
    impl::TEST_valuesRead.store(&ThrowForTheMarkedState);
    for (int k : {0, 100, kRun - 1}) {
        SCOPED_TRACE("state " + std::to_string(k));
        std::vector<PersistentState> states;
        for (int i = 0; i < kRun; ++i) states.push_back(NewState(item, PersistentStatus::New, {box_value(i), box_value(u"n")}, 1));
        states[k].RowId(kThrowsWhenRead);
        EXPECT_HRESULT(pabi::E_NOTIMPL, SaveAll(states));
        EXPECT_EQ(Read("select count(*) from Item"), (Rows{{"i:1"}})) << "nothing is written";
        for (int i = 0; i < kRun; ++i) EXPECT_EQ(states[i].RowId(), i < k ? 2 + i : i == k ? kThrowsWhenRead : kUntouched) << "state " << i;
    }
    impl::TEST_valuesRead.store(nullptr);
}

// Throws when the save reads values for the 101st time (state 100 of the batched pass, whose
// run of 64 before it is written) and the 107th (state 5 of the pass made again one state at
// a time), as a fault that comes and goes would.
std::atomic<int> g_valuesReadCalls{0};
void ThrowOnTheMarkedCalls(impl::PersistentState&) {
    int call = ++g_valuesReadCalls;
    if (call == 101 || call == 107) Platform::ThrowHResult(pabi::E_NOTIMPL, String(u"refused by the test"));
}

// The pass made again one state at a time fails earlier than the batched pass did: the states
// it did not reach keep the row ids they had before the save, not those of the rolled-back pass.
TEST_F(SaveRuns, AReplayThatFailsEarlierLeavesTheStatesAfterItUntouched) {
    MetadataClass item = ItemClass("create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR)");
    std::vector<PersistentState> states;
    for (int i = 0; i < kRun; ++i) states.push_back(NewState(item, PersistentStatus::New, {box_value(i), box_value(u"n")}, 1));
    g_valuesReadCalls = 0;
    impl::TEST_valuesRead.store(&ThrowOnTheMarkedCalls);
    EXPECT_HRESULT(pabi::E_NOTIMPL, SaveAll(states));
    impl::TEST_valuesRead.store(nullptr);
    EXPECT_EQ(g_valuesReadCalls.load(), 107) << "the batched pass, then the replay up to its state 5";
    EXPECT_EQ(Read("select count(*) from Item"), (Rows{{"i:0"}})) << "nothing is written";
    for (int i = 0; i < kRun; ++i) EXPECT_EQ(states[i].RowId(), i < 5 ? 1 + i : kUntouched) << "state " << i;
}

// The inserts of Item stepped on a connection while traced: several-row ones that return their
// row ids and that count them, and one-row ones.
struct ItemInserts {
    int returning = 0;
    int counting = 0;
    int single = 0;
    bool operator==(const ItemInserts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ItemInserts& i) {
    return out << i.returning << " returning, " << i.counting << " counting, " << i.single << " one-row";
}

int CountItemInsert(unsigned kind, void* context, void*, void* text) {
    const std::string_view sql = text ? static_cast<const char*>(text) : "";
    if (kind != SQLITE_TRACE_STMT || !sql.starts_with("INSERT INTO [Item] ")) return 0;
    auto& inserts = *static_cast<ItemInserts*>(context);
    if (sql.find("),(") == std::string_view::npos) ++inserts.single;
    else if (sql.find(" RETURNING ") != std::string_view::npos) ++inserts.returning;
    else ++inserts.counting;
    return 0;
}

// The inserts of Item that save runs on the component's connection, opened first.
ItemInserts TracedInserts(Database& db, const std::function<void()>& save) {
    EXPECT_EQ(db.ReadData(u"select 1").ErrorCode(), 0);
    sqlite3* connection = impl::ImplementationOf<impl::Database>(db.abi())->TEST_Handle();
    ItemInserts inserts;
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &CountItemInsert, &inserts);
    save();
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    return inserts;
}

// A run of kRun New states: the first alone, two statements of 64 rows, the tail of 21 alone.
constexpr ItemInserts kReturned{2, 0, 22}, kCounted{0, 2, 22};

// Where the table gives the rows of one statement consecutive row ids (AUTOINCREMENT, no
// trigger, no row giving its own), they are counted back from the last one rather than
// returned; elsewhere they are returned. Either way every state gets exactly the row id the
// statement that returns them gives it, and the file holds the same rows.
TEST_F(SaveRuns, RowIdsAreCountedOnlyWhereTheTableGivesConsecutiveOnes) {
    const std::string autoIncrement = "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR)";
    struct Case {
        const char* what;
        std::string table;
        ItemInserts inserts;
        std::function<int64_t(int)> rowIdOf = nullptr;  // the value of a member "rowid" for state i, when the class has one
        std::function<int(int)> codeOf = [](int i) { return i; };
        bool foreignKeys = false;
        Result result = {};
    };
    const Case cases[] = {
        {"AUTOINCREMENT, empty", autoIncrement, kCounted},
        {"AUTOINCREMENT, its sequence above every id",
         autoIncrement + "; insert into Item values (7, -1, 'a'), (900, -2, 'b'); delete from Item where Id = 900", kCounted},
        {"AUTOINCREMENT and a column named rowid that is not the row id",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR, rowid INTEGER default 7)", kCounted},
        {"AUTOINCREMENT, rows of one statement replacing each other",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER UNIQUE ON CONFLICT REPLACE, Name VARCHAR)", kCounted,
         nullptr, [](int i) { return i / 2; }},
        {"AUTOINCREMENT, a row the table ignores",
         "create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER UNIQUE ON CONFLICT IGNORE, Name VARCHAR);"
         "insert into Item values (1, -1, 'stored')",
         {0, 1, 1 + kRun},
         nullptr,
         [](int i) { return i == 50 ? -1 : i; }},
        {"AUTOINCREMENT, the largest row id reached within the run",
         autoIncrement + "; insert into Item values (9223372036854775807 - 100, -1, 'a')",
         {0, 2, 1 + 101},
         nullptr,
         [](int i) { return i; },
         false,
         {SQLITE_FULL, kItemInsert, "database or disk is full"}},
        {"AUTOINCREMENT, foreign keys on", autoIncrement, kReturned, nullptr, [](int i) { return i; }, true},
        {"AUTOINCREMENT, a member that gives each row its row id", autoIncrement, kReturned, [](int i) { return int64_t{5000 - 7 * i}; }},
        {"AUTOINCREMENT on another column than the auto-increment member's",
         "create table Item (Key INTEGER PRIMARY KEY AUTOINCREMENT, Id INTEGER, Code INTEGER, Name VARCHAR);"
         "insert into Item (Key, Code) values (40, -1)",
         kReturned},
        {"an integer key without AUTOINCREMENT",
         "create table Item (Id INTEGER PRIMARY KEY, Code INTEGER, Name VARCHAR); insert into Item values (3, -1, 'a')", kReturned},
        {"no key column, row ids only", "create table Item (Code INTEGER, Name VARCHAR)", kReturned},
        {"a trigger that inserts into the same table",
         autoIncrement + "; create trigger Echo after insert on Item when NEW.Code >= 0 "
                         "begin insert into Item (Code, Name) values (-1 - NEW.Code, 'echo'); end",
         kReturned},
        {"a trigger that inserts into another AUTOINCREMENT table",
         autoIncrement + "; create table Log (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER);"
                         "create trigger Logged after insert on Item begin insert into Log (Code) values (NEW.Code); end",
         kReturned},
        {"a trigger declared on the table in other letter case",
         autoIncrement + "; create trigger Echo before insert on iTEM when NEW.Code >= 0 "
                         "begin insert into Item (Code, Name) values (-1 - NEW.Code, 'echo'); end",
         kReturned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto save = [&](bool returned) {
            EXPECT_TRUE(RawExec(File(), "drop table if exists Item; drop table if exists Log"));
            MetadataClass item = ItemClass(c.table);
            if (c.rowIdOf) item.AddMember(u"System.Int64", u"rowid", false, false, false);
            std::vector<PersistentState> states;
            for (int i = 0; i < kRun; ++i) {
                std::vector<Object> values{box_value(c.codeOf(i)), box_value(String::FromUtf8("n" + std::to_string(i)))};
                if (c.rowIdOf) values.push_back(box_value(c.rowIdOf(i)));
                states.push_back(NewState(item, PersistentStatus::New, values, 1));
            }
            impl::TEST_rowIdsReturned.store(returned);
            if (c.foreignKeys) {
                EXPECT_EQ(db.ReadData(u"pragma foreign_keys = on").ErrorCode(), 0);
            }
            ItemInserts inserts = TracedInserts(db, [&] { EXPECT_EQ(SaveAll(states), c.result); });
            if (c.foreignKeys) {
                EXPECT_EQ(db.ReadData(u"pragma foreign_keys = off").ErrorCode(), 0);
            }
            impl::TEST_rowIdsReturned.store(false);
            std::vector<int64_t> ids;
            for (const PersistentState& state : states) ids.push_back(state.RowId());
            return std::make_tuple(ids, inserts, Read("select _rowid_, Code, Name from Item order by _rowid_"));
        };
        const auto [returnedIds, returnedInserts, returnedRows] = save(true);
        const auto [ids, inserts, rows] = save(false);
        EXPECT_EQ(inserts, c.inserts);
        EXPECT_EQ(ids, returnedIds);
        EXPECT_EQ(rows, returnedRows);
        // And each is its row's: the row that holds the state's Code and Name.
        std::map<std::string, int64_t> idByName;
        for (const auto& row : rows) idByName[row[2]] = std::stoll(row[0].substr(2));
        for (int i = 0; i < kRun; ++i)
            if (auto row = idByName.find("t:n" + std::to_string(i)); row != idByName.end()) {
                EXPECT_EQ(ids[i], row->second) << "state " << i;
            }
    }
}

// A trigger made by another connection after the component filled its schema cache and kept
// its statements: the next save sees it, returns the row ids, and each state still gets its
// row's, though the trigger inserts rows in between (or into another table) while the count of
// the statement's own changes stays at its rows.
TEST_F(SaveRuns, ATriggerMadeElsewhereAfterASaveStopsTheCounting) {
    const std::string triggers[] = {
        "create trigger Echo after insert on Item when NEW.Code >= 0 "
        "begin insert into Item (Code, Name) values (-1 - NEW.Code, 'echo'); end",
        "create table Log (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER);"
        "create trigger Logged after insert on Item begin insert into Log (Code) values (NEW.Code); end",
    };
    for (const std::string& trigger : triggers) {
        SCOPED_TRACE(trigger);
        EXPECT_TRUE(RawExec(File(), "drop table if exists Item; drop table if exists Log"));
        MetadataClass item = ItemClass("create table Item (Id INTEGER PRIMARY KEY AUTOINCREMENT, Code INTEGER, Name VARCHAR)");
        db.AutoUpdateSchema(true);
        auto save = [&](int from) {
            std::vector<PersistentState> states;
            for (int i = from; i < from + kRun; ++i)
                states.push_back(NewState(item, PersistentStatus::New, {box_value(i), box_value(u"n")}, 1));
            ItemInserts inserts = TracedInserts(db, [&] { EXPECT_EQ(SaveAll(states), Result{}); });
            std::map<int, int64_t> ids = IdsByCode(Read("select rowid, Code from Item where Code >= 0"));
            for (int i = 0; i < kRun; ++i) EXPECT_EQ(states[i].RowId(), ids[from + i]) << "state " << i;
            return inserts;
        };
        EXPECT_EQ(save(0), kCounted);
        EXPECT_TRUE(RawExec(File(), trigger));
        EXPECT_EQ(save(kRun), kReturned);
        EXPECT_EQ(Read("select count(*) from Item where Code >= 0"), (Rows{{"i:" + std::to_string(2 * kRun)}}));
        db.AutoUpdateSchema(false);
    }
}

const std::string kPersonNotFound =
    "Row not found error: Usually a concurrency control error occured, but the data might also be already deleted. "
    "Type 'Person' id value '";

// The state at position k of a run of Modified or Deleted states finds no row as it expects:
// its own result, the file as it was.
TEST_F(SaveRuns, TheFailingStateOfARunOfUpdatesOrDeletesReportsItsOwnResult) {
    EXPECT_TRUE(
        RawExec(File(), "create table Person (Id INTEGER PRIMARY KEY AUTOINCREMENT, Title VARCHAR NULL, Age INTEGER, Version INTEGER)"));
    std::string rows = "insert into Person values (1, 't', 1, 1)";
    for (int i = 2; i <= kRun; ++i) rows += ", (" + std::to_string(i) + ", 't', 1, 1)";
    EXPECT_TRUE(RawExec(File(), rows));
    MetadataClass person = NewClass(u"Person");
    person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    person.AddMember(u"System.String", u"Title", true, false, false);
    person.AddMember(u"System.Int32", u"Age", false, false, false);
    person.AddMember(u"System.Int32", u"Version", false, false, true);
    auto stored = [&](int32_t status, int64_t id, const Object& version) {
        return NewState(person, status, {box_value(id), box_value(u"changed"), box_value(2), version}, 0);
    };
    const Result kAlreadyDeleted{9, "Already deleted error: Row to delete not found.", "not an error"};
    auto notFound = [&](int64_t id) { return Result{23, kPersonNotFound + std::to_string(id) + "'", "not an error"}; };

    constexpr int kThrows = -1;
    struct Case {
        const char* what;
        int32_t status;
        std::function<PersistentState(int)> failing;
        std::function<Result(int)> result;
    };
    const Case cases[] = {
        {"update: another version", PersistentStatus::Modified,
         [&](int k) { return stored(PersistentStatus::Modified, k + 1, box_value(7)); }, [&](int k) { return notFound(k + 1); }},
        {"update: no such row", PersistentStatus::Modified, [&](int) { return stored(PersistentStatus::Modified, 999, box_value(1)); },
         [&](int) { return notFound(999); }},
        {"update: the row a state before it changed", PersistentStatus::Modified,
         [&](int k) { return stored(PersistentStatus::Modified, k, box_value(1)); }, [&](int k) { return notFound(k); }},
        {"update: a version that is not a 32-bit integer", PersistentStatus::Modified,
         [&](int k) { return stored(PersistentStatus::Modified, k + 1, box_value(int64_t{1})); },
         [](int) {
             return Result{kThrows, {}, {}};
         }},
        {"delete: no such row", PersistentStatus::Deleted, [&](int) { return stored(PersistentStatus::Deleted, 999, box_value(1)); },
         [&](int) { return kAlreadyDeleted; }},
        {"delete: the row a state before it deleted", PersistentStatus::Deleted,
         [&](int k) { return stored(PersistentStatus::Deleted, k, box_value(1)); }, [&](int) { return kAlreadyDeleted; }},
    };
    const Rows before = Read("select * from Person");
    for (const Case& c : cases) {
        for (int k : {1, 100, kRun - 1}) {
            SCOPED_TRACE(std::string(c.what) + ", state " + std::to_string(k));
            std::vector<PersistentState> states;
            for (int i = 0; i < kRun; ++i) states.push_back(i == k ? c.failing(k) : stored(c.status, i + 1, box_value(1)));
            Result result{kThrows, {}, {}};
            try {
                result = SaveAll(states);
            } catch (const Platform::HResultError& e) {
                EXPECT_EQ(e.code(), pabi::E_NOINTERFACE);
            }
            EXPECT_EQ(result, c.result(k));
            EXPECT_EQ(Read("select * from Person"), before) << "nothing is written";
        }
    }
}

// A run of Deleted states removes exactly the rows each state's own delete removes: keys
// given in another type compare as the column's affinity makes them; on a table that does not
// keep its key unique, a key found twice fails as it fails alone, even where another key of
// the run finds no row and the count of removed rows comes out right.
TEST_F(SaveRuns, ARunOfDeletesRemovesWhatEachStatesOwnDeleteRemoves) {
    MetadataClass person = NewClass(u"Person");
    person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    person.AddMember(u"System.Int32", u"Version", false, false, true);
    auto deleted = [&](const Object& key) { return NewState(person, PersistentStatus::Deleted, {key, box_value(1)}, 0); };
    auto rows = [](int from, int to) {
        std::string sql = "insert into Person values (" + std::to_string(from) + ", 1)";
        for (int i = from + 1; i <= to; ++i) sql += ", (" + std::to_string(i) + ", 1)";
        return sql;
    };
    const Result kAlreadyDeleted{9, "Already deleted error: Row to delete not found.", "not an error"};
    struct Case {
        const char* what;
        std::string table;
        std::function<Object(int)> key;  // of state i
        Result result;
        Rows left;
    };
    const Case cases[] = {
        {"keys of other types",
         "create table Person (Id INTEGER PRIMARY KEY, Version INTEGER);" + rows(1, kRun + 2),
         [](int i) { return i == 7   ? box_value(u"8")
                            : i == 9 ? box_value(10.0)
                                     : box_value(int64_t{i + 1}); },
         {},
         {{"i:" + std::to_string(kRun + 1)}, {"i:" + std::to_string(kRun + 2)}}},
        {"a key twice in the table, another one nowhere",
         "create table Person (Id INTEGER, Version INTEGER);" + rows(1, kRun) + "; insert into Person values (100, 1)",
         [](int i) { return box_value(int64_t{i == 120 ? 999 : i + 1}); },
         kAlreadyDeleted,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(RawExec(File(), "drop table if exists Person;" + c.table));
        const Rows before = Read("select Id from Person order by rowid");
        std::vector<PersistentState> states;
        for (int i = 0; i < kRun; ++i) states.push_back(deleted(c.key(i)));
        EXPECT_EQ(SaveAll(states), c.result);
        EXPECT_EQ(Read("select Id from Person order by rowid"), c.result.code ? before : c.left);
    }
}

// An update after the first of its class in a save is bound as its values are read, where the
// first is read and then bound: each writes and fails exactly as the other. Each case's state
// (values for Id, Value, Version, against a row 2 stored with version 1) is saved after a state
// that updates row 1, once of the same class (so that it is the second update of its class) and
// once of another class of the same table (the first): the same result or throw, the same file.
TEST_F(SaveRuns, ALaterUpdateOfASaveWritesAndFailsAsTheFirstDoes) {
    auto thingClass = [] {
        MetadataClass thing = NewClass(u"Thing");
        thing.AddMember(u"System.Int64", u"Id", false, true, false);
        thing.AddMember(u"System.String", u"Value", true, false, false);
        thing.AddMember(u"System.Int32", u"Version", false, false, true);
        return thing;
    };
    const MetadataClass thing = thingClass(), sameTable = thingClass();
    const std::vector<uint8_t> bytes{0x00, 0x01, 0xFF};
    const Platform::Guid guid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const Object two = box_value(int64_t{2}), one = box_value(1);
    struct Case {
        const char* what;
        std::vector<Object> values;
        std::string storedVersion = "1";
    };
    const Case cases[] = {
        {"a boolean", {two, box_value(true), one}},
        {"an unsigned 8-bit integer", {two, box_value(uint8_t{200}), one}},
        {"a 16-bit integer", {two, box_value(int16_t{-7}), one}},
        {"an unsigned 16-bit integer", {two, box_value(uint16_t{65535}), one}},
        {"an unsigned 32-bit integer", {two, box_value(uint32_t{4000000000}), one}},
        {"the smallest 64-bit integer", {two, box_value(INT64_MIN), one}},
        {"the largest unsigned integer that fits", {two, box_value(uint64_t{INT64_MAX}), one}},
        {"a single", {two, box_value(1.5f), one}},
        {"a double", {two, box_value(2.25), one}},
        {"a character", {two, box_value(u'x'), one}},
        {"a Guid", {two, box_value(guid), one}},
        {"no bytes", {two, box_value(std::span<const uint8_t>()), one}},
        {"bytes", {two, box_value(std::span<const uint8_t>(bytes)), one}},
        {"a text with a byte-order mark first", {two, box_value(u"\uFEFFmarked"), one}},
        {"a text with U+0000 in it", {two, box_value(String(std::u16string_view(u"a\0b", 3))), one}},
        {"a DateTime", {two, box_value(Platform::DateTime{637000000000000001}), one}},
        {"a TimeSpan", {two, box_value(Platform::TimeSpan{-5}), one}},
        {"SQL NULL", {two, nullptr, one}},
        {"a text of another implementation", {two, MorvaneTest::ForeignTextBox::Make(String(u"foreign"), {}), one}},
        {"an unsigned integer too large", {two, box_value(UINT64_MAX), one}},
        {"a kind that is never stored", {two, box_value(Platform::Point{1, 2}), one}},
        {"a key given as a text", {box_value(u"2"), box_value(u"v"), one}},
        {"a key of another implementation", {MorvaneTest::ForeignTextBox::Make(String(u"2"), {}), box_value(u"v"), one}},
        {"a null key", {nullptr, box_value(u"v"), one}},
        {"another version", {two, box_value(u"v"), box_value(7)}},
        {"a null version", {two, box_value(u"v"), nullptr}},
        {"a version of 64 bits", {two, box_value(u"v"), box_value(int64_t{1})}},
        {"the largest version", {two, box_value(u"v"), box_value(INT32_MAX)}, "2147483647"},
        {"no version", {two, box_value(u"v")}},
    };
    auto save = [&](const Case& c, const MetadataClass& caseClass) {
        EXPECT_TRUE(RawExec(File(),
                            "drop table if exists Thing; create table Thing (Id INTEGER PRIMARY KEY, Value, Version INTEGER);"
                            "insert into Thing values (1, 'a', 1), (2, 'b', " +
                                c.storedVersion + ")"));
        std::vector<PersistentState> states{NewState(thing, PersistentStatus::Modified, {box_value(int64_t{1}), box_value(u"x"), one}, 0),
                                            NewState(caseClass, PersistentStatus::Modified, c.values, 0)};
        Result result{-1, {}, {}};
        try {
            result = SaveAll(states);
        } catch (const Platform::HResultError& e) {
            result = {e.code(), "thrown", {}};
        }
        return std::make_pair(result, RawReader(File()).ExactRows("select * from Thing order by Id"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(save(c, thing), save(c, sameTable));
    }
}

}  // namespace
