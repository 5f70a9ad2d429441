// Reads handed over one row at a time: Table<T>::Each, with Read's rules, and Database::Each's
// rows without a class; a visit that stops the read, one that throws, one that calls back in;
// and a read of ten million rows in constant memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneData/Typed.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

namespace {

using namespace MorvaneData::Storage;
namespace pabi = Platform::abi;

struct Note {
    int64_t Id = 0;
    std::string Text;
    std::optional<int32_t> Stars;
    int32_t Version = 1;

    bool operator==(const Note&) const = default;
};

Table<Note> NoteTable() {
    return Table<Note>(u"Note", AutoKey(&Note::Id, u"Id"), Column(&Note::Text, u"Text"), Column(&Note::Stars, u"Stars"),
                       Version(&Note::Version, u"Version"));
}

// What a read gave: its rows, or the code and message of what it threw.
using Outcome = std::pair<std::vector<Note>, std::pair<uint32_t, std::string>>;
template <class Read> Outcome OutcomeOf(Read&& read) {
    std::vector<Note> rows;
    try {
        read(rows);
        return {rows, {0u, ""}};
    } catch (const Platform::HResultError& error) {
        return {rows, {static_cast<uint32_t>(error.code()), error.message().ToUtf8()}};
    }
}

// Whether another connection can write now: not while a read's statement is still open on the
// file named "each".
void ExpectAnotherWriterGoesAhead(const Table<Note>& notes) {
    Database other = Database::Create(u"each", DatabaseLocation::Local);
    other.BusyTimeout(0);
    std::vector<Note> more{{0, "later", 9, 1}};
    ResultInfo saved = notes.Insert(other, more);
    EXPECT_FALSE(saved.HasError()) << saved.ErrorMessage().ToUtf8();
    other.Close();
}

Database OpenEach() {
    Database db = Database::Create(u"each", DatabaseLocation::Local);
    db.AutoUpdateSchema(true);
    db.AutoClose(false);  // a statement left open would hold the file's lock between calls
    return db;
}

class EachRow : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        db = OpenEach();
        ASSERT_FALSE(notes.Insert(db, stored).HasError());
    }
    void TearDown() override {
        db.Close();
        AppDataTest::TearDown();
    }

    Table<Note> notes = NoteTable();
    std::vector<Note> stored{{0, "a", 1, 1}, {0, "b", std::nullopt, 1}, {0, "c", 3, 1}};
    Database db{nullptr};
};

// Each visits what Read returns, or throws what Read throws with the same message: a missing
// column before any row (also with none), a NULL into a member that is not optional at its row.
TEST_F(EachRow, EachGivesWhatReadGivesRowByRow) {
    const char16_t* queries[] = {
        u"select * from Note where Id >= ? order by Id",
        u"select *, rowid from Note where Id > ? order by Id desc",
        u"select * from Note where Id < ?",
        u"select Id, Text from Note where Id >= ?",
        u"select Id, Text from Note where Id < ?",
        u"select Id, Text, Stars, NULL as Version from Note where Id >= ?",
        u"select Id, Text, Text as Stars, Version from Note where Id >= ?",
        u"select * from Nowhere where Id = ?",
    };
    for (const char16_t* sql : queries) {
        SCOPED_TRACE(String(sql).ToUtf8());
        ResultInfo readInfo{nullptr}, eachInfo{nullptr};
        Outcome read = OutcomeOf([&](std::vector<Note>& rows) {
            auto result = notes.Read(db, sql, 1);
            readInfo = result.Info;
            rows = std::move(result.Rows);
        });
        Outcome each = OutcomeOf([&](std::vector<Note>& rows) {
            eachInfo = notes.Each(
                db, sql, [&](const Note& note) { rows.push_back(note); }, 1);
        });
        EXPECT_EQ(each.second, read.second);
        if (read.second.first == 0) {
            EXPECT_EQ(each.first, read.first);
            ASSERT_TRUE(eachInfo && readInfo);
            EXPECT_EQ(eachInfo.ErrorCode(), readInfo.ErrorCode());
            EXPECT_EQ(eachInfo.ErrorMessage(), readInfo.ErrorMessage());
        } else if (read.second.first == static_cast<uint32_t>(pabi::E_INVALIDARG)) {
            EXPECT_TRUE(each.first.empty()) << "a missing column fails the read before any row";
        }
    }
    const std::string versionNull = "Table Note: column Version is NULL; declare its member std::optional to read NULLs";
    Outcome each = OutcomeOf([&](std::vector<Note>& rows) {
        notes.Each(db, u"select Id, Text, Stars, nullif(Version, Id = 2) as Version from Note order by Id",
                   [&](const Note& note) { rows.push_back(note); });
    });
    EXPECT_EQ(each.second, std::pair(static_cast<uint32_t>(pabi::E_NOINTERFACE), versionNull));
    EXPECT_EQ(each.first, std::vector<Note>{stored[0]}) << "the rows before the NULL were visited";
    ExpectAnotherWriterGoesAhead(notes);
}

TEST_F(EachRow, AVisitReturningFalseEndsTheReadAsASuccess) {
    std::vector<std::string> texts;
    ResultInfo info = notes.Each(db, u"select * from Note order by Id", [&](const Note& note) {
        texts.push_back(note.Text);
        return texts.size() < 2;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info.ErrorCode(), 0);
    EXPECT_FALSE(info.HasError());
    ExpectAnotherWriterGoesAhead(notes);  // the stopped statement is finalized
    int visited = 0;
    EXPECT_FALSE(notes
                     .Each(db, u"select * from Note",
                           [&](const Note&) {
                               ++visited;
                               return false;
                           })
                     .HasError());
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(notes.Read(db, u"select * from Note").Rows.size(), 4u);
}

TEST_F(EachRow, TheVisitRunsWithTheDatabaseHeld) {
    int refused = 0;
    ResultInfo info = notes.Each(db, u"select * from Note", [&](const Note&) {
        EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, db.ReadData(u"select 1"));
        EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, notes.Read(db, u"select * from Note"));
        std::vector<Note> more{{0, "inside", 1, 1}};
        EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, notes.Insert(db, more));
        ++refused;
    });
    EXPECT_FALSE(info.HasError());
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(notes.Read(db, u"select * from Note").Rows.size(), 3u) << "nothing the visit asked for was written";
}

// Rows without a class: values by position and name, as the statement names its columns.
TEST_F(EachRow, TheGenericEachHandsOverRowViews) {
    struct Seen {
        uint32_t size;
        std::u16string firstName;
        std::optional<int64_t> id;
        std::optional<std::string> text;
        bool starsNull;
        std::optional<std::vector<uint8_t>> bytes;
        std::optional<int32_t> twice;
    };
    std::vector<Seen> seen;
    ResultInfo info = db.Each(
        u"select Id, Text, Stars, x'0102' as Bytes, 1 as Twice, 2 as Twice from Note where Id >= ? order by Id", Vector<Object>::Of(2),
        [&](const RowView& row) {
            seen.push_back({row.Size(), std::u16string(row.Name(0)), row.Get<int64_t>(0), row.Get<std::string>(u"Text"), row.IsNull(2),
                            row.Get<std::vector<uint8_t>>(u"Bytes"), row.Get<int32_t>(u"Twice")});
            EXPECT_HRESULT(pabi::E_BOUNDS, row.Get<int64_t>(row.Size()));
            EXPECT_HRESULT(pabi::E_INVALIDARG, row.Get<int64_t>(u"text"));
            EXPECT_HRESULT(pabi::E_NOINTERFACE, row.Get<int64_t>(u"Text"));
        });
    EXPECT_FALSE(info.HasError());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size, 5u) << "a repeated name is one value";
    EXPECT_EQ(seen[0].firstName, u"Id");
    EXPECT_EQ(seen[0].id, 2);
    EXPECT_EQ(seen[0].text, "b");
    EXPECT_TRUE(seen[0].starsNull);
    EXPECT_FALSE(seen[1].starsNull);
    EXPECT_EQ(seen[0].bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(seen[0].twice, 2) << "the last column of a repeated name";
    int visited = 0;
    EXPECT_FALSE(db.Each(u"select * from Note", [&](const RowView&) { return ++visited < 2; }).HasError());
    EXPECT_EQ(visited, 2);
    EXPECT_EQ(db.Each(u"select * from Nowhere", [&](const RowView&) { ++visited; }).ErrorCode(), 1);
    EXPECT_THROW(db.Each(u"select * from Note", [](const RowView&) { throw std::runtime_error("out"); }), std::runtime_error);
    ExpectAnotherWriterGoesAhead(notes);
    EXPECT_EQ(visited, 2);
}

// The exception ends the read where it was thrown: the statement is finalized, no message is
// left behind, and nothing the read made is left alive (the module unloads once the
// application's handles are gone).
using EachEnd = MorvaneTest::AppDataTest;
TEST_F(EachEnd, AnExceptionFromTheVisitEndsTheReadAndPropagates) {
    {
        Database db = OpenEach();
        const Table<Note> notes = NoteTable();
        std::vector<Note> stored{{0, "a", 1, 1}, {0, "b", 2, 1}, {0, "c", 3, 1}};
        ASSERT_FALSE(notes.Insert(db, stored).HasError());
        int visited = 0;
        EXPECT_THROW(notes.Each(db, u"select * from Note order by Id",
                                [&](const Note& note) {
                                    ++visited;
                                    if (note.Text == "b") throw std::runtime_error("enough");
                                }),
                     std::runtime_error);
        EXPECT_EQ(visited, 2);
        EXPECT_EQ(pabi::PlatformTakeErrorInfo(pabi::E_FAIL), nullptr) << "the ended read left a message behind for a later failure";
        ExpectAnotherWriterGoesAhead(notes);
        EXPECT_EQ(notes.Read(db, u"select * from Note").Rows.size(), 4u);
        db.Close();
    }
    EXPECT_EQ(Platform::FreeUnusedModules(), 1u) << "an object of the ended read is still alive";
}

// The heap in use, as the allocator counts it (small blocks and mapped ones).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Ten million rows (a hundred thousand in the sanitizer builds, whose allocators the figures do
// not describe) read through Each: every row visited, in order, and the heap in use never more
// than 16 MB above where it started.
TEST(EachOfMany, AReadOfAnySizeRunsInConstantMemory) {
#if defined(MORVANE_SANITIZED)
    constexpr int64_t kRows = 100'000;
#else
    constexpr int64_t kRows = 10'000'000;
#endif
    MorvaneTest::TempFolder folder;
    const std::string path = folder / "many.db3";
    ASSERT_TRUE(MorvaneTest::RawExec(path,
                                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                                     "create table Note(Id integer primary key, Text text not null, Stars integer,"
                                     " Version integer not null);"
                                     "insert into Note with recursive c(v) as (select 1 union all select v + 1 from c where v < " +
                                         std::to_string(kRows) + ") select v, 'note ' || v, nullif(v % 5, 0), 1 from c;"));
    {
        Database db = Database::Create(String::FromUtf8(path), DatabaseLocation::FullPath);
        const Table<Note> notes = NoteTable();
        int64_t visited = 0, nulls = 0;
        bool inOrder = true;
        const size_t before = HeapInUse();
        size_t peak = before;
        ResultInfo info = notes.Each(db, u"select * from Note order by Id", [&](const Note& note) {
            ++visited;
            inOrder = inOrder && note.Id == visited && note.Text == "note " + std::to_string(visited);
            nulls += !note.Stars;
            if (visited % 100'000 == 0) peak = std::max(peak, HeapInUse());
        });
        EXPECT_FALSE(info.HasError()) << info.ErrorMessage().ToUtf8();
        EXPECT_EQ(visited, kRows);
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(nulls, kRows / 5);
#if !defined(MORVANE_SANITIZED)
        EXPECT_LT(peak - before, size_t{16} << 20) << "the heap grew by " << (peak - before) << " bytes";
#endif
        db.Close();
    }
}

}  // namespace
