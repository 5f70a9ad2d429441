// Two members whose names differ only in the case of ASCII letters name one column: SQLite
// matches column names so and takes a repeated column in an INSERT or UPDATE without a word.
// A save or read of their class is refused before anything is prepared, over a table made
// here or by another program, with AutoUpdateSchema on or off; the file stays as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"
#include "support/ExpectOk.h"

using namespace MorvaneData::Storage;
using MorvaneTest::RawExec;
using MorvaneTest::RawReader;
using Platform::box_value;
using Platform::String;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

using Rows = std::vector<std::vector<std::string>>;

const std::string kSaveRefused =
    "Cannot save class 'Clash': its members 'Name' and 'name' name one column (column names ignore ASCII case).";
const std::string kReadRefused =
    "Cannot read class 'Clash': its members 'Name' and 'name' name one column (column names ignore ASCII case).";

// Id (auto-increment key), Name, name.
MetadataClass ClashClass() {
    MetadataClass clash(u"Clash");
    clash.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    clash.AddMember(u"System.String", u"Name", true, false, false);
    clash.AddMember(u"System.String", u"name", true, false, false);
    return clash;
}

// Id (auto-increment key), Title, Version: its states go before the refused one in each save.
MetadataClass NoteClass() {
    MetadataClass note(u"Note");
    note.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    note.AddMember(u"System.String", u"Title", true, false, false);
    note.AddMember(u"System.Int32", u"Version", false, false, true);
    return note;
}

// The table of the class with two such members: none yet, or one made by another program with
// the one column "name" and a row.
enum class ClashTable { None, MadeElsewhere };

struct Setting {
    ClashTable table;
    bool autoUpdateSchema;
};

std::string NameOf(const testing::TestParamInfo<Setting>& info) {
    return std::string(info.param.table == ClashTable::None ? "NewTable" : "TableMadeElsewhere") +
           (info.param.autoUpdateSchema ? "AutoUpdateSchema" : "FixedSchema");
}

// A save of states or cells, and a read with a class, as each way of calling gives its result.
using Save = std::function<ResultInfo(const Database& db, const MetadataClass& note, const MetadataClass& clash, int32_t status)>;
using ReadWith = std::function<ResultInfo(const Database& db, const MetadataClass& clash)>;

PersistentState StateOf(const MetadataClass& cls, int32_t status, std::initializer_list<std::pair<uint32_t, Platform::Object>> values) {
    PersistentState state(cls);
    for (const auto& [member, value] : values) state.AddValue(member, false, value);
    state.Status(status);
    return state;
}

// A new note, a change of the stored note, then a state of the clashing class of status; or
// (many) a run of new notes long enough to be written several a statement, then a run of
// clashing states as long.
Vector<PersistentState> States(const MetadataClass& note, const MetadataClass& clash, int32_t status, bool many = false) {
    PersistentState changed = StateOf(note, PersistentStatus::Modified,
                                      {{0, box_value(int64_t{1})}, {1, box_value(u"changed")}, {2, box_value(1)}});
    PersistentState clashing = status == PersistentStatus::New
                                   ? StateOf(clash, status, {{1, box_value(u"upper")}, {2, box_value(u"lower")}})
                                   : StateOf(clash, status,
                                             {{0, box_value(int64_t{1})}, {1, box_value(u"upper")}, {2, box_value(u"lower")}});
    PersistentState added = StateOf(note, PersistentStatus::New, {{1, box_value(u"new")}, {2, box_value(1)}});
    if (!many) return Vector<PersistentState>::Make({added, changed, clashing});
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < 100; ++i) states.Append(StateOf(note, PersistentStatus::New, {{1, box_value(u"new")}, {2, box_value(1)}}));
    for (int i = 0; i < 100; ++i) states.Append(clashing);
    return states;
}

sabi::StateCell TextCell(const char16_t* text) {
    sabi::StateCell cell{};
    cell.kind = sabi::CellKind::String;
    cell.length = static_cast<uint32_t>(std::char_traits<char16_t>::length(text));
    cell.text = text;
    return cell;
}
sabi::StateCell IntCell(int32_t value) {
    sabi::StateCell cell{};
    cell.kind = sabi::CellKind::Int32;
    cell.int32 = value;
    return cell;
}
sabi::StateCell LongCell(int64_t value) {
    sabi::StateCell cell{};
    cell.kind = sabi::CellKind::Int64;
    cell.int64 = value;
    return cell;
}

// The same rows as cells: a run of a new note, a run of the changed note, a run of status.
ResultInfo SaveAsCells(const Database& db, const MetadataClass& note, const MetadataClass& clash, int32_t status) {
    const sabi::StateCell newNote[] = {TextCell(u"new"), IntCell(1)};
    const sabi::StateCell changedNote[] = {LongCell(1), TextCell(u"changed"), IntCell(1)};
    const sabi::StateCell newClash[] = {TextCell(u"upper"), TextCell(u"lower")};
    const sabi::StateCell storedClash[] = {LongCell(1), TextCell(u"upper"), TextCell(u"lower")};
    const uint32_t withoutKey[] = {1, 2}, every[] = {0, 1, 2};
    int64_t rowIds[] = {-1, -1};
    const bool isNew = status == PersistentStatus::New;
    const sabi::CellRun runs[] = {
        {note.abi(), PersistentStatus::New, 2, withoutKey, 1, newNote, &rowIds[0]},
        {note.abi(), PersistentStatus::Modified, 3, every, 1, changedNote, nullptr},
        {clash.abi(), status, isNew ? 2u : 3u, isNew ? withoutKey : every, 1, isNew ? newClash : storedClash, isNew ? &rowIds[1] : nullptr},
    };
    Platform::com_ptr<sabi::IResultInfo> slot;
    EXPECT_EQ(db.pointer().try_as<sabi::IDatabase4>()->SaveCells(3, runs, slot.put()), pabi::S_OK);
    return ResultInfo(std::move(slot));
}

pabi::HRESULT CountRow(void* context, uint32_t, const sabi::RowCell*) noexcept {
    ++*static_cast<int*>(context);
    return pabi::S_OK;
}

ResultInfo ReadAsCells(const Database& db, const MetadataClass& clash) {
    int rows = 0;
    Platform::com_ptr<sabi::IResultInfo> slot;
    EXPECT_EQ(db.pointer().try_as<sabi::IDatabase3>()->ReadCells(String(u"select 7 as Id, 'x' as name").get(), nullptr, clash.abi(),
                                                                 &CountRow, &rows, slot.put()),
              pabi::S_OK);
    EXPECT_EQ(rows, 0) << "a refused read hands over no row";
    return ResultInfo(std::move(slot));
}

class SharedColumn : public MorvaneTest::AppDataTest, public testing::WithParamInterface<Setting> {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        std::filesystem::create_directories(Root() / "local");
        EXPECT_TRUE(RawExec(File(),
                            "create table Note (Id INTEGER PRIMARY KEY AUTOINCREMENT, Title VARCHAR NULL, Version INTEGER);"
                            "insert into Note (Title, Version) values ('kept', 1)"));
        if (GetParam().table == ClashTable::MadeElsewhere) {
            EXPECT_TRUE(RawExec(File(),
                                "create table Clash (Id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR);"
                                "insert into Clash (name) values ('stored')"));
        }
        db = Database::Create(u"store", DatabaseLocation::Local);
        db.AutoUpdateSchema(GetParam().autoUpdateSchema);
        before = FileNow();
    }
    void TearDown() override {
        db.Close();
        AppDataTest::TearDown();
    }

    std::string File() const { return LocalFile("store"); }

    // Every table's text and every row of each, after checking the file is sound.
    Rows FileNow() const {
        RawReader reader(File());
        EXPECT_EQ(reader.Rows("PRAGMA integrity_check"), (Rows{{"t:ok"}}));
        Rows rows = reader.Rows("select sql from sqlite_master where name in ('Note', 'Clash') order by name");
        for (auto& row : reader.Rows("select Id, Title, Version from Note order by Id")) rows.push_back(row);
        if (GetParam().table == ClashTable::MadeElsewhere)
            for (auto& row : reader.Rows("select Id, name from Clash order by Id")) rows.push_back(row);
        return rows;
    }

    void ExpectRefused(const ResultInfo& result, const std::string& source) const {
        ASSERT_TRUE(result);
        EXPECT_EQ(result.ErrorCode(), 1);
        EXPECT_EQ(result.ErrorSource().ToUtf8(), source);
        EXPECT_TRUE(result.ErrorMessage().empty()) << result.ErrorMessage().ToUtf8();
        EXPECT_EQ(FileNow(), before) << "nothing of the save is written, no table made or changed";
    }

    Database db{nullptr};
    Rows before;
};

TEST_P(SharedColumn, EverySaveOfItsStatesIsRefusedAndRollsBackWhole) {
    const struct {
        const char* name;
        Save save;
    } ways[] = {
        {"SaveChanges", [](auto& db, auto& note, auto& clash, int32_t status) { return db.SaveChanges(States(note, clash, status)); }},
        {"SaveChangesAsync",
         [](auto& db, auto& note, auto& clash, int32_t status) { return db.SaveChangesAsync(States(note, clash, status)).get(); }},
        {"SaveChanges of long runs",
         [](auto& db, auto& note, auto& clash, int32_t status) { return db.SaveChanges(States(note, clash, status, true)); }},
        {"SaveCells", &SaveAsCells},
    };
    for (const auto& way : ways)
        for (int32_t status : {PersistentStatus::New, PersistentStatus::Modified, PersistentStatus::Deleted}) {
            SCOPED_TRACE(std::string(way.name) + " status " + std::to_string(status));
            ExpectRefused(way.save(db, NoteClass(), ClashClass(), status), kSaveRefused);
        }
}

TEST_P(SharedColumn, EveryReadWithItsClassIsRefused) {
    const struct {
        const char* name;
        ReadWith read;
    } ways[] = {
        {"ReadData", [](auto& db, auto& clash) { return db.ReadData(u"select 7 as Id, 'x' as name", clash); }},
        {"ReadDataAsync", [](auto& db, auto& clash) { return db.ReadDataAsync(u"select 7 as Id, 'x' as name", clash).get(); }},
        {"ReadCells", &ReadAsCells},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        MetadataClass clash = ClashClass();
        ResultInfo read = way.read(db, clash);
        ExpectRefused(read, kReadRefused);
        EXPECT_EQ(clash.Members().Size(), 3u) << "the refused read gave the class no member";
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, SharedColumn,
                         testing::Values(Setting{ClashTable::None, false}, Setting{ClashTable::None, true},
                                         Setting{ClashTable::MadeElsewhere, false}, Setting{ClashTable::MadeElsewhere, true}),
                         NameOf);

}  // namespace
