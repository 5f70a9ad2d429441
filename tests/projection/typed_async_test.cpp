// Typed records saved and read asynchronously: each form round trips through get() and co_await;
// the structs get their ids and versions on the worker only once the save has committed (before
// the completion handler runs), never on a canceled or failed save; a cancel while the work is
// held inside it rolls the save back; errors come back as the synchronous forms give them; and
// everything the caller passes but the structs may go once the call returns. The work is held
// at a position from its progress handler, which runs on the worker inside the work before any
// row (its first call always comes), so no timing decides anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneData/Typed.h"
#include "support/Eager.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

namespace {

using namespace MorvaneData::Storage;
using Platform::AsyncStatus;
namespace pabi = Platform::abi;

struct Note {
    int64_t Id = 0;
    std::string Text;
    std::optional<int32_t> Stars;
    int32_t Version = 1;
    std::vector<uint8_t> Bytes;

    bool operator==(const Note&) const = default;
};

Table<Note> NoteTable() {
    return Table<Note>(u"Note", AutoKey(&Note::Id, u"Id"), Column(&Note::Text, u"Text"), Column(&Note::Stars, u"Stars"),
                       Version(&Note::Version, u"Version"), Column(&Note::Bytes, u"Bytes"));
}

std::vector<Note> SomeNotes(size_t count) {
    std::vector<Note> notes(count);
    for (size_t i = 0; i < count; ++i) {
        notes[i].Text = "note " + std::to_string(i);
        if (i % 2) notes[i].Stars = static_cast<int32_t>(i);
        notes[i].Bytes = {static_cast<uint8_t>(i), 0xFF};
    }
    return notes;
}

template <class R> struct Awaited {
    std::optional<R> result;
    pabi::HRESULT failure = 0;
    std::u16string message;
};

template <class R> MorvaneTest::Eager Await(TypedOperation<R> op, Awaited<R>& out, std::latch& done) {
    try {
        out.result = co_await op;
    } catch (const Platform::HResultError& error) {
        out.failure = error.code();
        out.message = error.message().view();
    }
    done.count_down();
}

// The result of op by co_await, waited for on this thread.
template <class R> Awaited<R> AwaitHere(const TypedOperation<R>& op) {
    Awaited<R> awaited;
    std::latch done{1};
    Await(op, awaited, done);
    done.wait();
    return awaited;
}

class TypedAsync : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        db = Database::Create(u"typed", DatabaseLocation::Local);
        db.MetadataClasses().Append(notes.Class());
        ASSERT_EQ(db.UpdateSchema().ErrorCode(), 0);
    }
    void TearDown() override {
        pabi::PlatformSchedulerDrain();
        db.Close();
        AppDataTest::TearDown();
    }
    int64_t StoredCount() const {
        return std::stoll(MorvaneTest::RawReader(LocalFile("typed")).Rows("select count(*) from Note")[0][0].substr(2));
    }
    std::vector<std::vector<std::string>> Stored(const std::string& sql) const {
        return MorvaneTest::RawReader(LocalFile("typed")).Rows(sql);
    }

    const Table<Note> notes = NoteTable();
    Database db{nullptr};
};

TEST_F(TypedAsync, EachFormRoundTripsThroughGetAndCoAwait) {
    std::vector<Note> items = SomeNotes(3);
    ResultInfo inserted = notes.InsertAsync(db, items).get();
    ASSERT_EQ(inserted.ErrorCode(), 0);
    EXPECT_EQ(items[0].Id, 1);
    EXPECT_EQ(items[2].Id, 3);

    auto read = AwaitHere(notes.ReadAsync(db, u"select * from Note where Id >= ? order by Id", 1));
    ASSERT_EQ(read.failure, 0);
    ASSERT_EQ(read.result->Info.ErrorCode(), 0);
    EXPECT_EQ(read.result->Rows, items);

    items[1].Text = "changed";
    auto updated = AwaitHere(notes.UpdateAsync(db, items[1]));
    ASSERT_TRUE(updated.result);
    EXPECT_EQ(updated.result->ErrorCode(), 0);
    EXPECT_EQ(items[1].Version, 2);
    auto [info, rows] = notes.ReadAsync(db, u"select * from Note where Id = ?", items[1].Id).get();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], items[1]);

    Changes changes;
    items[0].Stars = 5;
    changes.Update(notes, items[0]).Delete(notes, items[2]);
    EXPECT_EQ(changes.SaveToAsync(db).get().ErrorCode(), 0);
    EXPECT_EQ(notes.DeleteAsync(db, items[1]).get().ErrorCode(), 0);
    EXPECT_EQ(Stored("select Id, Stars, Version from Note"), (std::vector<std::vector<std::string>>{{"i:1", "i:5", "i:2"}}));

    // A copy of the handle reads the same rows again: get() on an lvalue leaves them in place.
    auto again = notes.ReadAsync(db, u"select * from Note");
    EXPECT_EQ(again.get().Rows.size(), 1u);
    EXPECT_EQ(again.get().Rows.size(), 1u);
}

// The completion handler sees the ids and versions; inside the work, before the commit, the
// structs are still as they were and the file has nothing of the save.
TEST_F(TypedAsync, IdsAndVersionsAreSetAfterTheCommitBeforeTheHandler) {
    std::vector<Note> items = SomeNotes(50);
    pabi::PlatformSchedulerHold();
    auto op = notes.InsertAsync(db, items);
    std::vector<int64_t> idsInside;
    op.Progress([&](uint64_t, uint64_t) {
        if (idsInside.empty())
            for (const Note& note : items) idsInside.push_back(note.Id);
    });
    std::vector<int64_t> idsInHandler;
    std::latch handled{1};
    op.Completed([&](const TypedOperation<ResultInfo>& self, AsyncStatus status) {
        EXPECT_EQ(status, AsyncStatus::Completed);
        EXPECT_EQ(self.Status(), AsyncStatus::Completed);
        for (const Note& note : items) idsInHandler.push_back(note.Id);
        handled.count_down();
    });
    pabi::PlatformSchedulerRelease();
    handled.wait();
    ASSERT_EQ(idsInside.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(idsInside[i], 0) << "an id was set before the commit";
        EXPECT_EQ(idsInHandler[i], static_cast<int64_t>(i + 1));
    }

    for (Note& note : items) note.Text += "!";
    auto update = notes.UpdateAsync(db, items);
    std::vector<int32_t> versions;
    std::latch updated{1};
    update.Completed([&](const TypedOperation<ResultInfo>&, AsyncStatus) {
        for (const Note& note : items) versions.push_back(note.Version);
        updated.count_down();
    });
    updated.wait();
    EXPECT_EQ(versions, std::vector<int32_t>(items.size(), 2));
}

// A cancel that reaches the save while it is held inside its work, before any row: the save
// rolls back and ends Canceled, the structs and the file unchanged, every way of waiting agreeing.
TEST_F(TypedAsync, ACancelBeforeTheCommitLeavesStructsAndFileUnchanged) {
    struct Case {
        const char* name;
        bool update;
    };
    for (const Case& c : {Case{"insert", false}, Case{"update", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<Note> items = SomeNotes(20);
        if (c.update) {
            ASSERT_EQ(notes.Insert(db, items).ErrorCode(), 0);
        }
        for (Note& note : items) note.Text = "not saved";
        const std::vector<Note> before = items;
        const int64_t storedBefore = StoredCount();

        pabi::PlatformSchedulerHold();
        auto op = c.update ? notes.UpdateAsync(db, items) : notes.InsertAsync(db, items);
        std::latch held{1}, canceled{1};
        op.Progress([&](uint64_t, uint64_t) {
            if (held.try_wait()) return;
            held.count_down();
            canceled.wait();
        });
        pabi::PlatformSchedulerRelease();
        held.wait();
        EXPECT_EQ(op.Status(), AsyncStatus::Started);
        op.Cancel();
        EXPECT_EQ(op.Status(), AsyncStatus::Canceled);
        canceled.count_down();

        auto awaited = AwaitHere(op);
        EXPECT_EQ(awaited.failure, pabi::E_ILLEGAL_METHOD_CALL);
        EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, op.get());
        std::optional<AsyncStatus> handled;
        op.Completed([&](const TypedOperation<ResultInfo>&, AsyncStatus status) { handled = status; });
        EXPECT_EQ(handled, AsyncStatus::Canceled);
        EXPECT_EQ(op.Status(), AsyncStatus::Canceled);
        EXPECT_EQ(items, before);
        EXPECT_EQ(StoredCount(), storedBefore);
        EXPECT_TRUE(Stored("select Id from Note where Text = 'not saved'").empty());
    }
}

TEST_F(TypedAsync, ProgressCountsTheRowsSavedAndRead) {
    std::vector<Note> items = SomeNotes(300);
    std::vector<std::pair<uint64_t, uint64_t>> saved, read;
    // Each handler is set while the scheduler is held, so that it is in place before its work starts.
    pabi::PlatformSchedulerHold();
    auto save = notes.InsertAsync(db, items);
    save.Progress([&](uint64_t done, uint64_t total) { saved.emplace_back(done, total); });
    pabi::PlatformSchedulerRelease();
    ASSERT_EQ(save.get().ErrorCode(), 0);
    pabi::PlatformSchedulerHold();
    auto reading = notes.ReadAsync(db, u"select * from Note");
    reading.Progress([&](uint64_t done, uint64_t total) { read.emplace_back(done, total); });
    pabi::PlatformSchedulerRelease();
    EXPECT_EQ(reading.get().Rows.size(), items.size());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), std::make_pair(uint64_t{300}, uint64_t{300}));
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back().first, 300u);
    EXPECT_EQ(read.back().second, 0u);
}

// A read Read throws from ends Error, and get() and co_await throw the same error; a save that
// fails (a stale version) is Completed with Update's code and changes no struct.
TEST_F(TypedAsync, ErrorsSurfaceAsTheSynchronousFormsGiveThem) {
    std::vector<Note> items = SomeNotes(2);
    ASSERT_EQ(notes.Insert(db, items).ErrorCode(), 0);

    struct ReadCase {
        const char16_t* sql;
        pabi::HRESULT code;
    };
    for (const ReadCase& c : {ReadCase{u"select Id, Text from Note", pabi::E_INVALIDARG},
                              ReadCase{u"select Id, Text, Stars, Version, NULL as Bytes from Note", pabi::E_NOINTERFACE}}) {
        std::u16string expected;
        try {
            notes.Read(db, c.sql);
            ADD_FAILURE() << "Read did not throw";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(error.code(), c.code);
            expected = error.message().view();
        }
        auto op = notes.ReadAsync(db, c.sql);
        try {
            op.get();
            ADD_FAILURE() << "get() did not throw";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::u16string(error.message().view()), expected);
        }
        EXPECT_EQ(op.Status(), AsyncStatus::Error);
        EXPECT_EQ(op.ErrorCode(), c.code);
        auto awaited = AwaitHere(op);
        EXPECT_EQ(awaited.failure, c.code);
        EXPECT_EQ(awaited.message, expected);
    }
    // A read the engine fails is Completed with its ResultInfo and no rows, as Read gives it.
    auto missing = notes.ReadAsync(db, u"select * from NoSuchTable").get();
    EXPECT_TRUE(missing.Info.HasError());
    EXPECT_TRUE(missing.Rows.empty());

    Note stale = items[0];
    items[0].Text = "first";
    ASSERT_EQ(notes.Update(db, items[0]).ErrorCode(), 0);
    stale.Text = "stale";
    const Note staleBefore = stale;
    auto op = notes.UpdateAsync(db, stale);
    ResultInfo result = op.get();
    EXPECT_EQ(result.ErrorCode(), 23);
    EXPECT_EQ(result.ErrorCode(), notes.Update(db, stale).ErrorCode());
    EXPECT_EQ(op.Status(), AsyncStatus::Completed);
    EXPECT_EQ(stale, staleBefore);
    EXPECT_EQ(Stored("select Text, Version from Note where Id = 1"), (std::vector<std::vector<std::string>>{{"t:first", "i:2"}}));
}

// The sql, the parameters and the values of the structs are the operation's own once the call
// returns: the caller's go before the work starts, and the work reads and writes what was there.
TEST_F(TypedAsync, ArgumentsAreCopiedAtTheCall) {
    std::vector<Note> items = SomeNotes(2);
    pabi::PlatformSchedulerHold();
    auto save = notes.InsertAsync(db, items);
    // What the cells pointed at is changed (and its buffers freed) before the work starts.
    items[0].Text.assign(1000, 'x');
    items[0].Bytes.clear();
    items[0].Bytes.shrink_to_fit();
    items[1].Text = "later";
    pabi::PlatformSchedulerRelease();
    ASSERT_EQ(save.get().ErrorCode(), 0);
    EXPECT_EQ(Stored("select Text, hex(Bytes) from Note order by Id"),
              (std::vector<std::vector<std::string>>{{"t:note 0", "t:00FF"}, {"t:note 1", "t:01FF"}}));
    EXPECT_EQ(items[1].Id, 2) << "the ids still go to the structs";

    pabi::PlatformSchedulerHold();
    std::optional<TypedOperation<ReadResult<Note>>> read;
    {
        auto sql = std::make_unique<String>(u"select * from Note where Text = ? order by Id");
        auto parameter = std::make_unique<std::string>("note 1");
        read = notes.ReadAsync(db, *sql, *parameter);
    }
    pabi::PlatformSchedulerRelease();
    auto rows = std::move(*read).get().Rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Id, 2);
}

}  // namespace
