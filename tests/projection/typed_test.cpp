#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneData/Typed.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

namespace {

using namespace MorvaneData::Storage;
using namespace std::chrono_literals;
namespace pabi = Platform::abi;

struct Note {
    int64_t Id = 0;
    std::string Text;
    std::optional<int32_t> Stars;
    int32_t Version = 1;
};

// One member of every kind the typed layer maps.
struct Sample {
    int64_t Id = 0;
    std::u16string Title;
    std::optional<std::string> Remark;
    int64_t Big = 0;
    uint16_t Small = 0;
    bool Done = false;
    double Ratio = 0;
    std::chrono::sys_time<std::chrono::milliseconds> When{};
    std::optional<std::chrono::seconds> Took;
    Platform::Guid Tag{};
    std::vector<uint8_t> Bytes;

    bool operator==(const Sample&) const = default;
};

// The order given here is the member order of the class: Version is at position 3, where a test
// looks for IsConcurrencyCheck.
Table<Note> NoteTable() {
    return Table<Note>(u"Note", AutoKey(&Note::Id, u"Id"), Column(&Note::Text, u"Text"), Column(&Note::Stars, u"Stars"),
                       Version(&Note::Version, u"Version"));
}

Table<Sample> SampleTable() {
    return Table<Sample>(u"Sample", AutoKey(&Sample::Id, u"Id"), Column(&Sample::Title, u"Title"), Column(&Sample::Remark, u"Remark"),
                         Column(&Sample::Big, u"Big"), Column(&Sample::Small, u"Small"), Column(&Sample::Done, u"Done"),
                         Column(&Sample::Ratio, u"Ratio"), Column(&Sample::When, u"When"), Column(&Sample::Took, u"Took"),
                         Column(&Sample::Tag, u"Tag"), Column(&Sample::Bytes, u"Bytes"));
}

// Fields of the kinds Sample leaves out, and extremes of each.
struct Plain {
    int16_t Id = 0;
    bool Flag = false;
    int8_t Tiny = 0;
    uint16_t Word = 0;
    uint32_t Unsigned = 0;
    int64_t Big = 0;
    float Single = 0;
    double Ratio = 0;
    std::string Utf8;
    std::optional<std::u16string> Utf16;
    std::optional<int32_t> Maybe;
    String Handle;
    uint32_t Version = 0;

    bool operator==(const Plain&) const = default;
};

Table<Plain> PlainTable() {
    return Table<Plain>(u"Plain", AutoKey(&Plain::Id, u"Id"), Column(&Plain::Flag, u"Flag"), Column(&Plain::Tiny, u"Tiny"),
                        Column(&Plain::Word, u"Word"), Column(&Plain::Unsigned, u"Unsigned"), Column(&Plain::Big, u"Big"),
                        Column(&Plain::Single, u"Single"), Column(&Plain::Ratio, u"Ratio"), Column(&Plain::Utf8, u"Utf8"),
                        Column(&Plain::Utf16, u"Utf16"), Column(&Plain::Maybe, u"Maybe"), Column(&Plain::Handle, u"Handle"),
                        Version(&Plain::Version, u"Version"));
}

const std::vector<Plain> kPlainItems{
    {0, true, -128, 65535, UINT32_MAX, INT64_MIN, 1.5f, -0.0, "", std::nullopt, std::nullopt, String(), UINT32_MAX},
    {0, false, 127, 0, 0, INT64_MAX, -3.25e30f, 1e300, "caf\xC3\xA9 \xF4\x8F\xBF\xBF last", u"\uFEFFmarked", 7, String(u"h"), 0},
    {0, true, 0, 1, 2, 3, 0.0f, 2.5, std::string("a\0b", 3), std::u16string(u"\xD800 lone", 6), -1, String(u""), 1},
};

class TypedRecords : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        db = Database::Create(u"typed", DatabaseLocation::Local);
        db.AutoUpdateSchema(true);
    }
    void TearDown() override {
        db.Close();
        AppDataTest::TearDown();
    }
    std::vector<std::vector<std::string>> Stored(const std::string& sql) const {
        return MorvaneTest::RawReader(LocalFile("typed")).Rows(sql);
    }
    // A read of notes by sql meets a text in Stars, an int: it throws, naming the column.
    void ExpectStarsDoNotConvert(const char16_t* sql) const {
        try {
            notes.Read(db, sql);
            ADD_FAILURE() << "a text read into an int did not throw";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(pabi::E_NOINTERFACE));
            EXPECT_NE(error.message().ToUtf8().find("Stars"), std::string::npos) << error.what();
        }
    }

    Table<Note> notes = NoteTable();
    Database db{nullptr};
};

TEST_F(TypedRecords, TheTableMakesItsClass) {
    struct Expected {
        const char16_t* name;
        const char16_t* typeName;
        bool nullable, key, autoIncrement, version;
    };
    // In the order of SampleTable, as the loop compares by position. Nullable follows from
    // std::optional alone: only Remark and Took are optional fields.
    const Expected expected[] = {
        {u"Id", u"System.Int64", false, true, true, false},       {u"Title", u"System.String", false, false, false, false},
        {u"Remark", u"System.String", true, false, false, false}, {u"Big", u"System.Int64", false, false, false, false},
        {u"Small", u"System.Int32", false, false, false, false},  {u"Done", u"System.Boolean", false, false, false, false},
        {u"Ratio", u"System.Double", false, false, false, false}, {u"When", u"System.DateTime", false, false, false, false},
        {u"Took", u"System.TimeSpan", true, false, false, false}, {u"Tag", u"System.Guid", false, false, false, false},
        {u"Bytes", u"System.Byte[]", false, false, false, false},
    };
    Vector<MetadataMember> members = SampleTable().Class().Members();
    // Has to stop the test on a mismatch, because the loop uses the member count to index
    // expected.
    ASSERT_EQ(members.Size(), std::size(expected));
    for (uint32_t i = 0; i < members.Size(); ++i) {
        MetadataMember m = members.GetAt(i);
        SCOPED_TRACE(m.Name().ToUtf8());
        EXPECT_EQ(m.Name(), expected[i].name);
        EXPECT_EQ(m.TypeName(), expected[i].typeName);
        EXPECT_EQ(m.IsNullable(), expected[i].nullable);
        EXPECT_EQ(m.IsPrimaryKey(), expected[i].key);
        EXPECT_EQ(m.IsAutoIncrement(), expected[i].autoIncrement);
    }
    EXPECT_TRUE(notes.Class().Members().GetAt(3).IsConcurrencyCheck());
    EXPECT_EQ(SampleTable().Class().Name(), u"Sample");
}

TEST_F(TypedRecords, EveryKindSurvivesASaveAndARead) {
    const Platform::Guid tag{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The value has milliseconds, so it would not compare equal after a store that kept whole
    // seconds.
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 13h + 5min + 7s + 250ms;
    std::vector<Sample> items(2);
    items[0] = {0, u"Gr\u00fc\u00dfe", "caf\xc3\xa9", int64_t{1} << 40, 65535, true, 0.25, when, 90s, tag, {0, 1, 255}};
    // Remark and Took stay empty here and are stored as NULL; Bytes is empty too, but its column
    // is not nullable.
    items[1].Title = u"second";
    const Table<Sample> samples = SampleTable();
    ResultInfo saved = samples.Insert(db, items);
    ASSERT_FALSE(saved.HasError()) << saved.ErrorSource().ToUtf8() << saved.ErrorMessage().ToUtf8();
    EXPECT_GT(items[0].Id, 0);
    EXPECT_EQ(items[1].Id, items[0].Id + 1) << "each struct got its own row id after the commit";

    auto [info, rows] = samples.Read(db, u"select * from Sample where Id >= ? order by Id", items[0].Id);
    ASSERT_FALSE(info.HasError()) << info.ErrorMessage().ToUtf8();
    ASSERT_EQ(rows.size(), 2u);
    const Sample& first = rows[0];
    EXPECT_EQ(first.Id, items[0].Id);
    EXPECT_EQ(first.Title, items[0].Title);
    EXPECT_EQ(first.Remark, items[0].Remark);
    EXPECT_EQ(first.Big, items[0].Big);
    EXPECT_EQ(first.Small, 65535);
    EXPECT_TRUE(first.Done);
    EXPECT_EQ(first.Ratio, 0.25);
    EXPECT_EQ(first.When, when);
    EXPECT_EQ(first.Took, 90s);
    EXPECT_EQ(first.Tag, tag);
    EXPECT_EQ(first.Bytes, (std::vector<uint8_t>{0, 1, 255}));
    EXPECT_EQ(rows[1].Remark, std::nullopt) << "NULL reads as an empty optional";
    EXPECT_EQ(rows[1].Took, std::nullopt);

    // When is quoted because WHEN is an SQL keyword. typeof itself returns a text, hence t:integer
    // for an integer cell.
    auto cells = Stored("select typeof(\"When\"), \"When\", hex(Tag), Remark from Sample order by Id");
    EXPECT_EQ(cells[0][0], "t:integer") << "a time point is stored as its ticks";
    EXPECT_EQ(cells[0][1], "i:" + std::to_string(Platform::from_time_point(when).UniversalTime));
    // The Guid fields are stored in reading order, 12345678 9ABC DEF0 and then the eight bytes; a
    // plain copy of the struct on a little-endian machine would begin with 78563412.
    EXPECT_EQ(cells[0][2], "t:123456789ABCDEF00102030405060708");
    EXPECT_EQ(cells[1][3], "n:NULL");
}

TEST_F(TypedRecords, NewModifiedAndDeletedGoInOneSaveAndStructsChangeAfterTheCommit) {
    std::vector<Note> first{{0, "a", 3, 1}, {0, "b", std::nullopt, 1}};
    ASSERT_FALSE(notes.Insert(db, first).HasError());
    std::vector<Note> added{{0, "c", 5, 1}};
    first[0].Text = "a2";
    // The structs have to live until SaveTo returns, since the new Id and Version are written into
    // them then. One save covers all three changes, so they succeed or fail together.
    ResultInfo saved = Changes().Insert(notes, added).Update(notes, first[0]).Delete(notes, first[1]).SaveTo(db);
    ASSERT_FALSE(saved.HasError()) << saved.ErrorSource().ToUtf8();
    EXPECT_EQ(added[0].Id, first[1].Id + 1);
    EXPECT_EQ(first[0].Version, 2) << "the update raised the version in the struct too";
    EXPECT_EQ(added[0].Version, 1) << "an insert stores the version as it is";
    EXPECT_EQ(Stored("select Id, Text, Version from Note order by Id"),
              (std::vector<std::vector<std::string>>{{"i:" + std::to_string(first[0].Id), "t:a2", "i:2"},
                                                     {"i:" + std::to_string(added[0].Id), "t:c", "i:1"}}));
    EXPECT_FALSE(notes.Update(db, first[0]).HasError()) << "the struct is current: it can be saved again";
    EXPECT_EQ(first[0].Version, 3);
}

// Structs added one call at a time, tables and statuses taking turns, are saved in the order
// added, and each gets what its own row was given.
TEST_F(TypedRecords, StructsAddedOneAtATimeAreSavedInOrderAndEachGetsItsOwn) {
    const Table<Plain> plain = PlainTable();
    std::vector<Note> stored{{0, "kept", 1, 1}};
    ASSERT_FALSE(notes.Insert(db, stored).HasError());
    std::vector<Note> added(5);
    std::vector<Plain> plains(2);
    Changes changes;
    changes.Insert(notes, added[0]).Insert(notes, added[1]).Insert(plain, plains[0]).Update(notes, stored[0]).Insert(notes, added[2]);
    changes.Insert(notes, std::span<Note>()).Insert(notes, std::span<Note>(added).subspan(3)).Insert(plain, plains[1]);
    for (size_t i = 0; i < added.size(); ++i) added[i].Text = "n" + std::to_string(i);
    ResultInfo saved = changes.SaveTo(db);
    ASSERT_FALSE(saved.HasError()) << saved.ErrorSource().ToUtf8();
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(added[i].Id, stored[0].Id + 1 + static_cast<int64_t>(i)) << i;
    EXPECT_EQ(plains[0].Id, 1);
    EXPECT_EQ(plains[1].Id, 2);
    EXPECT_EQ(stored[0].Version, 2);
    EXPECT_EQ(Stored("select group_concat(Text) from (select Text from Note order by Id)"),
              (std::vector<std::vector<std::string>>{{"t:kept,n0,n1,n2,n3,n4"}}));
}

TEST_F(TypedRecords, AFailedSaveChangesNoStructAndWritesNothing) {
    std::vector<Note> rows{{0, "a", 1, 1}};
    ASSERT_FALSE(notes.Insert(db, rows).HasError());
    // Keeps Version 1 while the update below raises the row to 2, so saving this copy must be
    // refused.
    Note stale = rows[0];
    ASSERT_FALSE(notes.Update(db, rows[0]).HasError());
    Note fresh{0, "new", 2, 1};
    const Note freshBefore = fresh, staleBefore = stale;
    // The insert is queued ahead of the refused update, so the row count of 1 below means that it
    // was taken back.
    ResultInfo refused = Changes().Insert(notes, fresh).Update(notes, stale).SaveTo(db);
    EXPECT_EQ(refused.ErrorCode(), 23) << "the stale version is refused";
    EXPECT_EQ(fresh.Id, freshBefore.Id) << "the insert before it got no row id";
    EXPECT_EQ(stale.Version, staleBefore.Version);
    EXPECT_EQ(Stored("select count(*) from Note"), (std::vector<std::vector<std::string>>{{"i:1"}})) << "rolled back";
    // Copied before the delete, with the row's current version, so the second delete fails because
    // the row is absent and not because of a stale version.
    Note gone = rows[0];
    ASSERT_FALSE(notes.Delete(db, rows[0]).HasError());
    EXPECT_EQ(notes.Delete(db, gone).ErrorCode(), 9);
}

// A read's parameters take u8 and narrow texts as texts: as the Boolean true they would bind as 1
// and match the row whose text is "1".
TEST_F(TypedRecords, ReadParametersTakeU8AndNarrowTextsAsTexts) {
    std::vector<Note> rows{{0, "\xC3\xA9t\xC3\xA9", 1, 1}, {0, "1", 2, 1}, {0, "other", 3, 1}};
    ASSERT_FALSE(notes.Insert(db, rows).HasError());
    auto texts = [&](const auto&... parameters) {
        std::vector<std::string> found;
        for (const Note& note : notes.Read(db, u"select * from Note where Text = ? or Text = ? order by Id", parameters...).Rows)
            found.push_back(note.Text);
        return found;
    };
    EXPECT_EQ(texts(u8"\u00E9t\u00E9", std::u8string(u8"none")), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(texts("other", std::optional<std::string>{}), (std::vector<std::string>{"other"}));
}

// A std::string member is saved only as well-formed UTF-8: an ill-formed one throws E_INVALIDARG
// naming the byte that begins no well-formed character, and nothing of the save is written, for
// a table of texts and numbers (Note) as for one of every kind (Sample), though a good struct
// comes before it.
TEST_F(TypedRecords, AnIllFormedUtf8TextThrowsAndSavesNothing) {
    const Table<Sample> samples = SampleTable();
    std::vector<Note> firstNote{{0, "first", 1, 1}};
    std::vector<Sample> firstSample(1);
    ASSERT_FALSE(notes.Insert(db, firstNote).HasError());
    ASSERT_FALSE(samples.Insert(db, firstSample).HasError());
    struct Bad {
        const char* what;
        std::string text;
        size_t at;
    };
    const Bad bad[] = {
        {"overlong", "x\xC0\xAF", 1},
        {"surrogate", "xy\xED\xA0\x80", 2},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"cut short", "euro \xE2\x82", 5},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<Note> added{{0, "good", 1, 1}, {0, b.text, 2, 1}};
        std::vector<Sample> addedSamples(2);
        addedSamples[0].Remark = "good";
        addedSamples[1].Remark = b.text;
        // A delete writes only the key's cell, and still refuses the struct as an insert does.
        std::vector<Note> stored = notes.Read(db, u"select * from Note").Rows;
        stored[0].Text = b.text;
        std::vector<Sample> storedSample = samples.Read(db, u"select * from Sample").Rows;
        storedSample[0].Remark = b.text;
        const std::function<void()> saves[] = {[&] { notes.Insert(db, added); }, [&] { samples.Insert(db, addedSamples); },
                                               [&] { notes.Delete(db, stored); }, [&] { samples.Delete(db, storedSample); }};
        for (const auto& save : saves) {
            try {
                save();
                ADD_FAILURE() << "an ill-formed text was saved";
            } catch (const Platform::HResultError& error) {
                EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(pabi::E_INVALIDARG));
                EXPECT_EQ(error.message(), String::FromUtf8("invalid UTF-8 at byte " + std::to_string(b.at)));
            }
        }
        EXPECT_EQ(added[0].Id, 0) << "no struct changes";
        EXPECT_EQ(addedSamples[0].Id, 0);
    }
    EXPECT_EQ(Stored("select (select count(*) from Note), (select count(*) from Sample)"),
              (std::vector<std::vector<std::string>>{{"i:1", "i:1"}}));
}

// A save of updates and deletes over two tables, from the structs' cells: all or nothing, and the
// structs change only once it has committed.
TEST_F(TypedRecords, AnUpdateAndDeleteOnlySaveWritesAllOrNothing) {
    std::vector<Note> rows{{0, "a", 1, 1}, {0, "b", 2, 1}, {0, "c", 3, 1}};
    ASSERT_FALSE(notes.Insert(db, rows).HasError());
    const Table<Plain> plain = PlainTable();
    std::vector<Plain> plains = kPlainItems;
    ASSERT_FALSE(plain.Insert(db, plains).HasError());
    Note gone = rows[2];
    ASSERT_FALSE(notes.Delete(db, rows[2]).HasError());
    rows[0].Text = "a2";
    plains[0].Utf8 = "changed";
    const uint32_t plainVersion = plains[0].Version;
    auto save = [&](bool withGone) {
        Changes changes;
        changes.Update(notes, rows[0]).Update(plain, plains[0]).Delete(notes, rows[1]);
        if (withGone) changes.Delete(notes, gone);
        return changes.SaveTo(db);
    };
    EXPECT_EQ(save(true).ErrorCode(), 9) << "the last delete finds no row";
    EXPECT_EQ(rows[0].Version, 1);
    EXPECT_EQ(plains[0].Version, plainVersion);
    EXPECT_EQ(Stored("select Text, Version from Note order by Id"),
              (std::vector<std::vector<std::string>>{{"t:a", "i:1"}, {"t:b", "i:1"}}));
    ResultInfo saved = save(false);
    ASSERT_FALSE(saved.HasError()) << saved.ErrorSource().ToUtf8();
    EXPECT_EQ(rows[0].Version, 2);
    EXPECT_EQ(plains[0].Version, plainVersion + 1);
    EXPECT_EQ(Stored("select Text, Version from Note order by Id"), (std::vector<std::vector<std::string>>{{"t:a2", "i:2"}}));
    EXPECT_EQ(plain.Read(db, u"select * from Plain order by Id").Rows.at(0), plains[0]);
}

// A row id that does not fit its struct's key throws once the save has committed: no struct of
// the save changes, not even those before it, and the rows stay written.
TEST_F(TypedRecords, ARowIdTooLargeForItsKeyThrowsAndChangesNoStruct) {
    struct Tiny {
        int16_t Id = 0;
        int32_t A = 0;
    };
    const Table<Tiny> tinies(u"Tiny", AutoKey(&Tiny::Id, u"Id"), Column(&Tiny::A, u"A"));
    std::vector<Tiny> first{{0, 1}};
    ASSERT_FALSE(tinies.Insert(db, first).HasError());
    ASSERT_EQ(first[0].Id, 1);
    ASSERT_FALSE(db.ReadData(u"update Tiny set Id = 40000").HasError());
    Note note{0, "n", 1, 1};
    std::vector<Tiny> next{{0, 2}};
    const Note noteBefore = note;
    EXPECT_HRESULT(pabi::E_BOUNDS, Changes().Insert(notes, note).Insert(tinies, next).SaveTo(db));
    EXPECT_EQ(note.Id, noteBefore.Id) << "the struct before the one that does not fit keeps its id";
    EXPECT_EQ(next[0].Id, 0);
    EXPECT_EQ(Stored("select Id, A from Tiny order by Id"),
              (std::vector<std::vector<std::string>>{{"i:40000", "i:1"}, {"i:40001", "i:2"}}));
    EXPECT_EQ(Stored("select count(*) from Note"), (std::vector<std::vector<std::string>>{{"i:1"}}));
}

// A table saves its structs from their cells, with no state made: they must store exactly what
// the states StateOf makes (one AddValue for each box) store, for every kind of member, and
// meet the same refusal.
template <class T> void ExpectCellsStoreWhatStatesStore(const Database& db, const std::string& file, const Table<T>& table,
                                                        const std::vector<T>& items, void (*change)(T&)) {
    SCOPED_TRACE(table.Name().ToUtf8());
    const std::string select = "select * from \"" + table.Name().ToUtf8() + "\" order by 1";
    auto exactRows = [&] { return MorvaneTest::RawReader(file).ExactRows(select); };
    // Saved through the table, then changed and updated through it.
    std::vector<T> typed = items;
    ResultInfo saved = table.Insert(db, typed);
    ASSERT_FALSE(saved.HasError()) << saved.ErrorSource().ToUtf8() << saved.ErrorMessage().ToUtf8();
    const auto inserted = exactRows();
    for (T& item : typed) change(item);
    const std::vector<T> changed = typed;
    ASSERT_FALSE(table.Update(db, typed).HasError());
    const auto updated = exactRows();
    // The same, each state made by StateOf and saved through the generic API.
    ASSERT_FALSE(db.ReadData(String(u"delete from \"") + table.Name() + String(u"\"")).HasError());
    ASSERT_FALSE(db.ReadData(u"delete from sqlite_sequence").HasError());
    auto oneByOne = [&](const std::vector<T>& structs, int32_t status) {
        auto states = Vector<PersistentState>::Make();
        for (const T& item : structs) states.Append(table.StateOf(item, status));
        return db.SaveChanges(states);
    };
    ASSERT_FALSE(oneByOne(items, PersistentStatus::New).HasError());
    EXPECT_EQ(exactRows(), inserted);
    ASSERT_FALSE(oneByOne(changed, PersistentStatus::Modified).HasError());
    EXPECT_EQ(exactRows(), updated);
    EXPECT_EQ(typed[2].Id, 3);
}

TEST_F(TypedRecords, CellsStoreWhatStatesMadeOneByOneStore) {
    const std::string file = LocalFile("typed");
    ExpectCellsStoreWhatStatesStore<Plain>(db, file, PlainTable(), kPlainItems, [](Plain& item) { item.Utf8 += "!"; });
    const Platform::Guid tag{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<Sample> samples(3);
    samples[0] = {0,
                  u"\uFEFFGr\u00fc\u00dfe",
                  "caf\xc3\xa9",
                  INT64_MIN,
                  65535,
                  true,
                  -0.0,
                  std::chrono::sys_days{std::chrono::year{1601} / 1 / 1} + 1ms,
                  -90s,
                  tag,
                  {0, 1, 255}};
    samples[1] = {0, u"", std::nullopt, INT64_MAX, 0, false, 1e300, {}, std::nullopt, {}, {}};
    samples[2].When = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 13h;
    samples[2].Bytes.assign(600, 0xAB);
    ExpectCellsStoreWhatStatesStore<Sample>(db, file, SampleTable(), samples, [](Sample& item) {
        item.Tag.Data1 ^= 0xFFFFFFFF;
        item.Took = item.Took ? std::nullopt : std::optional<std::chrono::seconds>(1s);
    });
}

// A value the engine cannot store (a uint64_t above INT64_MAX) fails the save from cells as its
// state fails it: the same code, source and message, nothing written and no struct changed.
TEST_F(TypedRecords, AValueTheEngineRefusesFailsAsItsStateFails) {
    struct Wide {
        int64_t Id = 0;
        uint64_t Count = 0;
    };
    const Table<Wide> wides(u"Wide", AutoKey(&Wide::Id, u"Id"), Column(&Wide::Count, u"Count"));
    std::vector<Wide> rows{{0, 1}, {0, UINT64_MAX}};
    ResultInfo fromCells = wides.Insert(db, rows);
    ASSERT_TRUE(fromCells.HasError());
    EXPECT_EQ(rows[0].Id, 0);
    auto states = Vector<PersistentState>::Make(
        {wides.StateOf(rows[0], PersistentStatus::New), wides.StateOf(rows[1], PersistentStatus::New)});
    ResultInfo fromStates = db.SaveChanges(states);
    EXPECT_EQ(fromCells.ErrorCode(), fromStates.ErrorCode());
    EXPECT_EQ(fromCells.ErrorSource(), fromStates.ErrorSource());
    EXPECT_EQ(fromCells.ErrorMessage(), fromStates.ErrorMessage());
    EXPECT_NE(fromCells.ErrorSource().ToUtf8().find("UInt64"), std::string::npos) << fromCells.ErrorSource().ToUtf8();
    EXPECT_EQ(Stored("select count(*) from Wide"), (std::vector<std::vector<std::string>>{{"i:0"}}));
}

// A duration no TimeSpan holds fails the save before anything is written, as a time point no
// DateTime holds does, instead of being stored wrapped around.
TEST_F(TypedRecords, ADurationNoTimeSpanHoldsFailsTheSave) {
    const Table<Sample> table = SampleTable();
    Sample first;
    ASSERT_FALSE(table.Insert(db, first).HasError());
    std::vector<Sample> samples(2);
    samples[1].Took = std::chrono::seconds(1'000'000'000'000);  // 10^19 ticks
    EXPECT_HRESULT(pabi::E_BOUNDS, table.Insert(db, samples));
    EXPECT_EQ(samples[0].Id, 0);
    first.Took = samples[1].Took;
    EXPECT_HRESULT(pabi::E_BOUNDS, table.Delete(db, first));
    EXPECT_EQ(Stored("select count(*) from Sample"), (std::vector<std::vector<std::string>>{{"i:1"}}));
}

// A long run, written several rows a statement: every struct is written once, in order, and
// gets its own row id.
TEST_F(TypedRecords, ALongRunIsWrittenWholeAndInOrder) {
    constexpr int kStructs = 9001;
    std::vector<Note> many(kStructs);
    for (int i = 0; i < kStructs; ++i) many[i] = {0, "n" + std::to_string(i), i, 1};
    ASSERT_FALSE(notes.Insert(db, many).HasError());
    EXPECT_EQ(Stored("select count(*), min(Id), max(Id), sum(Id = Stars + 1) from Note"),
              (std::vector<std::vector<std::string>>{{"i:9001", "i:1", "i:9001", "i:9001"}}));
    for (int i = 0; i < kStructs; ++i) ASSERT_EQ(many[i].Id, i + 1) << "struct " << i;
}

TEST_F(TypedRecords, VersionsWrapAt32BitsAsTheStoredOneDoes) {
    struct Counter {
        int64_t Id = 0;
        uint32_t Version = 0;
    };
    const Table<Counter> counters(u"Counter", AutoKey(&Counter::Id, u"Id"), Version(&Counter::Version, u"Version"));
    // 4294967295 plus 1 wraps to 0 in uint32_t; for the signed version of Note, 2147483647 plus 1
    // becomes -2147483648. The row must wrap the same way, or the next update would find a version
    // that does not match.
    std::vector<Counter> items{{0, UINT32_MAX}};
    ASSERT_FALSE(counters.Insert(db, items).HasError());
    std::vector<Note> signedOne{{0, "x", 1, INT32_MAX}};
    ASSERT_FALSE(notes.Insert(db, signedOne).HasError());
    ASSERT_FALSE(counters.Update(db, items).HasError());
    ASSERT_FALSE(notes.Update(db, signedOne).HasError());
    EXPECT_EQ(items[0].Version, 0u);
    EXPECT_EQ(signedOne[0].Version, INT32_MIN);
    EXPECT_EQ(counters.Read(db, u"select * from Counter").Rows.at(0).Version, 0u) << "the struct holds what the row holds";
    EXPECT_EQ(notes.Read(db, u"select * from Note").Rows.at(0).Version, INT32_MIN);
    EXPECT_FALSE(notes.Update(db, signedOne).HasError()) << "the wrapped version still matches the row";
}

TEST_F(TypedRecords, ReadsReportFailuresAndNameTheColumnThatDoesNotConvert) {
    std::vector<Note> rows{{0, "a", 1, 1}};
    ASSERT_FALSE(notes.Insert(db, rows).HasError());
    auto [info, none] = notes.Read(db, u"select * from Nowhere");
    EXPECT_TRUE(info.TableNotFound());
    EXPECT_TRUE(none.empty());
    const uint32_t members = notes.Class().Members().Size();
    auto read = notes.Read(db, u"select *, 'x' as Extra from Note where Text = ?", std::string("a"));
    ASSERT_EQ(read.Rows.size(), 1u);
    EXPECT_EQ(read.Rows[0].Stars, 1);
    EXPECT_EQ(notes.Class().Members().Size(), members) << "a read never adds members to the table's class";
    ExpectStarsDoNotConvert(u"select *, Text as Stars from Note");
}

// A read is whole or it fails: a result that lacks a column the table maps, or a NULL for a
// member that is not optional, throws before any struct is made; so a struct read partly can
// never be saved back over the values it did not read.
struct Rated {
    int64_t Id = 0;
    std::string Title;
    std::optional<int32_t> Rating = 0;  // a NULL reads as nullopt all the same
    int32_t Version = 1;

    bool operator==(const Rated&) const = default;
};

class WholeReads : public TypedRecords {
protected:
    void SetUp() override {
        TypedRecords::SetUp();
        ASSERT_FALSE(rated.Insert(db, stored).HasError());
    }
    // The code and message of what reading sql through the table threw (0 and its rows' count
    // when it threw nothing); through states when viaStates, read with no class of their own so
    // that the states' class has exactly the result's columns.
    std::pair<uint32_t, std::string> Thrown(const char16_t* sql, bool viaStates) const {
        try {
            std::vector<Rated> rows;
            if (viaStates) {
                ResultInfo info = db.ReadData(sql, nullptr);
                EXPECT_FALSE(info.HasError()) << info.ErrorMessage().ToUtf8();
                rows = rated.Rows(info);
            } else {
                auto read = rated.Read(db, sql);
                EXPECT_FALSE(read.Info.HasError()) << read.Info.ErrorMessage().ToUtf8();
                rows = std::move(read.Rows);
            }
            return {0u, std::to_string(rows.size()) + " rows"};
        } catch (const Platform::HResultError& error) {
            return {static_cast<uint32_t>(error.code()), error.message().ToUtf8()};
        }
    }

    const Table<Rated> rated{u"Rated", AutoKey(&Rated::Id, u"Id"), Column(&Rated::Title, u"Title"), Column(&Rated::Rating, u"Rating"),
                             Version(&Rated::Version, u"Version")};
    std::vector<Rated> stored{{0, "Solaris", 5, 1}};
};

TEST_F(WholeReads, APartReadThrowsAndSoCannotBeSavedOverTheRow) {
    try {
        auto [info, rows] = rated.Read(db, u"select Id, Title from Rated");
        ASSERT_EQ(rows.size(), 1u);
        rows[0].Title = "Solaris (1972)";
        rated.Update(db, rows);  // what an application does next with the rows it was given
        ADD_FAILURE() << "a read without the columns Rating and Version did not throw";
    } catch (const Platform::HResultError& error) {
        EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(pabi::E_INVALIDARG));
        EXPECT_EQ(error.message().ToUtf8(), "Table Rated: the result has no column Rating, Version (it has Id, Title)");
    }
    EXPECT_EQ(Stored("select Title, Rating, Version from Rated"), (std::vector<std::vector<std::string>>{{"t:Solaris", "i:5", "i:1"}}));
}

// Each query through Read and through Rows of its states: what it throws, or how many rows it
// gives. A read with no rows has no states for Rows to check; Read checks its columns all the same.
TEST_F(WholeReads, ColumnsMatchMembersByExactNameAndNullsNeedAnOptional) {
    const std::string partial = "Table Rated: the result has no column Rating, Version (it has Id, Title)";
    const std::string titleNull = "Table Rated: column Title is NULL; declare its member std::optional to read NULLs";
    struct Case {
        const char16_t* sql;
        pabi::HRESULT code;
        std::string outcome;  // the message, or the count of rows
        bool viaStatesToo;
    };
    const Case cases[] = {
        {u"select Id, Title from Rated", pabi::E_INVALIDARG, partial, true},
        {u"select Id, Title from Rated where Id < 0", pabi::E_INVALIDARG, partial, false},
        // SQLite names a bare column as its table declares it: "select id" gives a column Id.
        {u"select Id as id, Title, Rating, Version from Rated", pabi::E_INVALIDARG,
         "Table Rated: the result has no column Id (it has id, Title, Rating, Version)", true},
        {u"select Id, NULL as Title, Rating, Version from Rated", pabi::E_NOINTERFACE, titleNull, true},
        {u"select *, NULL as Title from Rated", pabi::E_NOINTERFACE, titleNull, true},
        {u"select *, NULL as Version from Rated", pabi::E_NOINTERFACE,
         "Table Rated: column Version is NULL; declare its member std::optional to read NULLs", true},
        {u"select Id, Title, NULL as Rating, Version from Rated", 0, "1 rows", true},
        {u"select *, rowid from Rated", 0, "1 rows", true},
        {u"select *, 'Stalker' as Title from Rated", 0, "1 rows", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String(c.sql).ToUtf8());
        EXPECT_EQ(Thrown(c.sql, false), std::pair(static_cast<uint32_t>(c.code), c.outcome));
        if (c.viaStatesToo) {
            EXPECT_EQ(Thrown(c.sql, true), std::pair(static_cast<uint32_t>(c.code), c.outcome)) << "through states";
        }
    }
    EXPECT_EQ(rated.Read(db, u"select *, rowid from Rated").Rows, stored) << "a column no member maps is ignored";
    EXPECT_EQ(rated.Read(db, u"select *, 'Stalker' as Title from Rated").Rows.at(0).Title, "Stalker") << "the last of a repeated name";
    EXPECT_EQ(rated.Read(db, u"select 'Stalker' as Title, * from Rated").Rows.at(0).Title, "Solaris");
    EXPECT_EQ(rated.Read(db, u"select Id, Title, NULL as Rating, Version from Rated").Rows.at(0).Rating, std::nullopt);
}

// What a typed read gave: its rows, or the code and message of what it threw.
template <class T> using TypedOutcome = std::variant<std::vector<T>, std::pair<int32_t, std::string>>;
template <class T, class Read> TypedOutcome<T> OutcomeOf(Read&& read) {
    try {
        return read();
    } catch (const Platform::HResultError& error) {
        return std::pair(static_cast<int32_t>(error.code()), error.message().ToUtf8());
    }
}

// A query, and whether it fails (on its first row).
struct ReadCase {
    const char16_t* sql;
    bool fails;
};

// Each query read through the table, straight into structs, and read into states turned into
// structs, gives the same structs or throws the same failure.
template <class T> void ExpectReadsAgree(const Database& db, const Table<T>& table, std::span<const ReadCase> cases) {
    for (const ReadCase& read : cases) {
        SCOPED_TRACE(String(read.sql).ToUtf8());
        TypedOutcome<T> direct = OutcomeOf<T>([&] {
            auto [info, rows] = table.Read(db, read.sql);
            EXPECT_FALSE(info.HasError()) << info.ErrorMessage().ToUtf8();
            return rows;
        });
        TypedOutcome<T> throughStates = OutcomeOf<T>([&] {
            ResultInfo info = db.ReadData(read.sql, Vector<Object>::Make(), table.Class());
            EXPECT_FALSE(info.HasError()) << info.ErrorMessage().ToUtf8();
            return table.Rows(info);
        });
        EXPECT_EQ(throughStates.index(), read.fails ? 1u : 0u);
        EXPECT_TRUE(direct == throughStates) << (direct.index() ? std::get<1>(direct).second : "rows") << " / "
                                             << (throughStates.index() ? std::get<1>(throughStates).second : "rows");
    }
}

// A read goes straight from the statement into the structs; reading the same statement into
// states and turning those into structs gives the same structs, or throws the same failure.
// The rows hold extremes of every kind and cells no typed save writes.
TEST_F(TypedRecords, AReadIntoStructsGivesWhatItsStatesWouldGive) {
    const Table<Plain> plain = PlainTable();
    std::vector<Plain> items = kPlainItems;
    items[1].Utf8 = std::string(700, 'z') + "\xE2\x82\xAC";  // longer than a row block holds
    items[2].Handle = String(std::u16string(600, u'y'));
    ASSERT_FALSE(plain.Insert(db, items).HasError());
    ASSERT_FALSE(db.ReadData(u"insert into Plain (Id) values (10)").HasError());
    ASSERT_FALSE(db.ReadData(u"insert into Plain (Id, Flag, Tiny, Word, Unsigned, Big, Ratio, Single, Utf8, Maybe, Handle, Version) "
                             u"values (11, 1, 2, 3, 4, 5, 3, 4, 5, 4.0, 'h', 6)")
                     .HasError());
    // Each case reads every column (a later column of a repeated name fills the field): what
    // a read without one gives is WholeReads' matter.
    const ReadCase plainCases[] = {
        {u"select * from Plain where Id <> 10 order by Id", false},
        {u"select * from Plain where Id = 10", true},  // NULLs into members that are not optional
        {u"select *, Utf8 as Utf16, 'x' as Extra, Handle as Utf8, 4294967295 as Unsigned from Plain where Id <= 3 order by Id", false},
        {u"select *, 1 as Id, 2 as Id, 'a' as Handle from Plain where Id = 1", false},
        {u"select *, Big as Ratio, Ratio as Big from Plain where Id <= 3 order by Id", true},
        {u"select *, Utf8 as Big from Plain where Id <> 10 order by Id", true},
        {u"select *, 70000 as Word from Plain where Id = 1", true},
        {u"select *, -129 as Tiny from Plain where Id = 1", true},
        {u"select *, 1.5 as Big from Plain where Id = 1", true},
        {u"select *, 4294967296 as Unsigned from Plain where Id = 1", true},
        {u"select *, 'x' as Version from Plain where Id = 1", true},
        {u"select *, 1 as Id from Plain where Id = 1 union all select *, 'two' from Plain where Id = 1", true},
    };
    ExpectReadsAgree(db, plain, plainCases);
    auto [info, rows] = plain.Read(db, u"select * from Plain where Id <= ? order by Id", int64_t{3});
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(rows[i] == items[i]) << "row " << i;

    // The kinds without a cell of their own: times, a Guid, bytes.
    const Table<Sample> samples = SampleTable();
    std::vector<Sample> more(2);
    more[0] = {0,       u"t",
               "r",     1,
               2,       true,
               0.5,     std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 250ms,
               90s,     Platform::Guid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}},
               {0, 255}};
    ASSERT_FALSE(samples.Insert(db, more).HasError());
    const ReadCase sampleCases[] = {
        {u"select * from Sample order by Id", false},
        {u"select *, x'' as Bytes, x'0102030405060708090a0b0c0d0e0f10' as Tag, -1 as \"When\", NULL as Took from Sample where Id = 1",
         false},
        {u"select *, x'010203' as Tag from Sample where Id = 1", true},
        {u"select *, 'text' as Bytes from Sample where Id = 1", true},
        {u"select *, 'x' as \"When\" from Sample where Id = 1", true},
        {u"select *, NULL as Tag from Sample where Id = 1", true},
    };
    ExpectReadsAgree(db, samples, sampleCases);
}

// A row that does not convert ends the read: it throws, and the read leaves nothing running on
// the connection, which writes and reads on.
TEST_F(TypedRecords, ARowThatDoesNotConvertEndsTheReadAndTheDatabaseGoesOn) {
    db.AutoClose(false);
    std::vector<Note> rows{{0, "a", 1, 1}, {0, "b", 2, 1}, {0, "c", 3, 1}};
    ASSERT_FALSE(notes.Insert(db, rows).HasError());
    ASSERT_FALSE(db.ReadData(u"update Note set Stars = 'many' where Id = 2").HasError());
    ExpectStarsDoNotConvert(u"select * from Note order by Id");
    EXPECT_EQ(pabi::PlatformTakeErrorInfo(pabi::E_FAIL), nullptr) << "the ended read left a message behind for a later failure";
    Database other = Database::Create(u"typed", DatabaseLocation::Local);
    other.BusyTimeout(0);
    std::vector<Note> more{{0, "d", 4, 1}};
    ResultInfo saved = notes.Insert(other, more);
    EXPECT_FALSE(saved.HasError()) << saved.ErrorMessage().ToUtf8();
    other.Close();
    auto [info, read] = notes.Read(db, u"select * from Note where Id <> 2 order by Id");
    ASSERT_FALSE(info.HasError());
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].Text, "d");
}

TEST_F(TypedRecords, AFaultyDescriptionIsRefused) {
    // The constructor itself refuses a second key or a repeated column name, so nothing reaches a
    // database.
    EXPECT_HRESULT(pabi::E_INVALIDARG, Table<Note>(u"Note", AutoKey(&Note::Id, u"Id"), AutoKey(&Note::Id, u"Id2")));
    EXPECT_HRESULT(pabi::E_INVALIDARG, Table<Note>(u"Note", Column(&Note::Text, u"A"), Column(&Note::Stars, u"A")));
}

}  // namespace
