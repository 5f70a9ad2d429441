// SaveChangesAsync and ReadDataAsync: the results of the synchronous members, arguments taken
// at the call, properties read when the work runs, and the ways to wait for them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <coroutine>
#include <future>
#include <thread>

#include "DatabaseHelpers.h"
#include "support/Eager.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

using namespace MorvaneData::Storage;
using MorvaneTest::ItemClass;
using MorvaneTest::NewItem;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
using Platform::box_value;
using Platform::Object;
using Platform::unbox_value;
namespace pabi = Platform::abi;

namespace {

class DatabaseAsync : public MorvaneTest::ItemDatabaseTest {
protected:
    // Counts through a reader of its own on the file, so it also works once db is closed. A cell
    // is text with a two-character prefix, as in "t:held", and substr(2) leaves the digits for
    // stoll. No row at all gives -1, which can't be mistaken for an empty table's 0.
    int64_t RowCount() {
        MorvaneTest::RawReader reader(LocalFile("items"));
        auto rows = reader.Rows("select count(*) from Item");
        return rows.empty() ? -1 : std::stoll(rows[0][0].substr(2));
    }
};

using MorvaneTest::Eager;

struct Awaited {
    // Starts at -1 because 0 is the success code: a value that was never filled in can't pass the
    // check.
    int32_t code = -1;
    uint32_t rows = 0;
    std::thread::id resumedOn;
};

// db and item are taken by value, so the coroutine frame keeps them across both suspensions. done
// is a reference: the caller must keep the promise alive until it is set, which both callers do by
// waiting for its future.
Eager SaveThenRead(Database db, MetadataClass item, std::promise<Awaited>& done) {
    try {
        Awaited out;
        auto states = Vector<PersistentState>::Make();
        states.Append(NewItem(item, "a"));
        states.Append(NewItem(item, "b"));
        ResultInfo saved = co_await db.SaveChangesAsync(states);
        out.code = saved.ErrorCode();
        ResultInfo read = co_await db.ReadDataAsync(u"select * from Item", item);
        out.rows = read.Data().Size();
        // Read after the second co_await, so it names the thread on which the read's completion
        // resumed the coroutine.
        out.resumedOn = std::this_thread::get_id();
        done.set_value(out);
    } catch (...) {
        // Passes a failure on to the future, whose get() rethrows it in the test; otherwise the
        // waiting test would never be woken.
        done.set_exception(std::current_exception());
    }
}

}  // namespace

// --- The same behaviour through the synchronous and the asynchronous members -------------------

enum class Call { Sync, Async };
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Call.
void PrintTo(Call call, std::ostream* out) { *out << (call == Call::Sync ? "Sync" : "Async"); }

// Each case runs once through SaveChanges/ReadData and once through their asynchronous forms,
// waited for with get(): both must give the same results.
class EitherWay : public DatabaseAsync, public ::testing::WithParamInterface<Call> {
protected:
    // An exception thrown by get() and one thrown by the synchronous member leave here alike, so a
    // test body needn't know which form ran.
    static ResultInfo Save(const Database& on, const Vector<PersistentState>& states) {
        return GetParam() == Call::Sync ? on.SaveChanges(states) : on.SaveChangesAsync(states).get();
    }
    static ResultInfo Read(const Database& on, const char16_t* sql) {
        return GetParam() == Call::Sync ? on.ReadData(sql) : on.ReadDataAsync(sql).get();
    }
    static ResultInfo Read(const Database& on, const char16_t* sql, const MetadataClass& metadata) {
        return GetParam() == Call::Sync ? on.ReadData(sql, metadata) : on.ReadDataAsync(sql, metadata).get();
    }
    static ResultInfo Read(const Database& on, const char16_t* sql, const Vector<Object>& parameters, const MetadataClass& metadata) {
        return GetParam() == Call::Sync ? on.ReadData(sql, parameters, metadata) : on.ReadDataAsync(sql, parameters, metadata).get();
    }
};

INSTANTIATE_TEST_SUITE_P(Calls, EitherWay, ::testing::Values(Call::Sync, Call::Async),
                         [](const ::testing::TestParamInfo<Call>& info) { return info.param == Call::Sync ? "Sync" : "Async"; });

// Lists with nothing to save: a begin and a commit, and the shared success result.
TEST_P(EitherWay, NullOrEmptyListSucceeds) {
    ResultInfo shared = db.SaveChanges(Vector<PersistentState>::Make());
    // A null reference and an empty vector are different arguments; both must come back as the
    // very result taken above.
    for (Vector<PersistentState> states : {Vector<PersistentState>(nullptr), Vector<PersistentState>::Make()}) {
        SCOPED_TRACE(states ? "empty" : "null");
        ResultInfo result = Save(db, states);
        EXPECT_FALSE(result.HasError());
        EXPECT_TRUE(result == shared) << "the shared success result";
    }
}

TEST_P(EitherWay, ReadOverloadsGiveTheRows) {
    ASSERT_FALSE(Save(db, Vector<PersistentState>::Make({NewItem(item, "x"), NewItem(item, "y")})).HasError());
    // Id counts up with each insert, so ordering by it puts "x" at index 0 and "y" at index 1. In
    // a row's Values, index 0 is Id and index 1 is Name.
    const char16_t* sql = u"select * from Item order by Id";
    ResultInfo withClass = Read(db, sql, item);
    ResultInfo sqlOnly = Read(db, sql);
    ResultInfo withParameters = Read(db, u"select * from Item where Name = ?", Vector<Object>::Make({box_value(u"y")}), item);
    ASSERT_FALSE(withClass.HasError());
    ASSERT_FALSE(sqlOnly.HasError());
    ASSERT_FALSE(withParameters.HasError());
    ASSERT_EQ(withClass.Data().Size(), 2u);
    EXPECT_EQ(withClass.Data().GetAt(0).Metadata().Name(), u"Item");
    EXPECT_EQ(unbox_value<Platform::String>(withClass.Data().GetAt(1).Values().GetAt(1).Value()), u"y");
    EXPECT_EQ(sqlOnly.Data().Size(), 2u);
    EXPECT_EQ(sqlOnly.Data().GetAt(0).Metadata().Name(), u"") << "no class given: a new one with an empty name";
    ASSERT_EQ(withParameters.Data().Size(), 1u);
    EXPECT_EQ(unbox_value<Platform::String>(withParameters.Data().GetAt(0).Values().GetAt(1).Value()), u"y");
}

TEST_P(EitherWay, UnopenableFileFailsWithTheConnectionFailure) {
    // The parent folder doesn't exist, so SQLite can't create the file. Create itself succeeds;
    // the failure shows up only at the first save or read, and as a result with an error rather
    // than an exception. Even an empty save needs the connection for its begin and commit.
    Database unopenable = Database::Create(Platform::String::FromUtf8(Root() / "no-such-folder/x/items.db3"), DatabaseLocation::FullPath);
    for (ResultInfo r : {Save(unopenable, Vector<PersistentState>::Make()), Read(unopenable, u"select 1")}) {
        EXPECT_TRUE(r.HasError());
        EXPECT_EQ(r.ErrorCode(), SQLITE_CANTOPEN);
        EXPECT_EQ(r.ErrorSource(), u"Database::CreateConnection");
    }
}

// A closed Database refuses at the call: the asynchronous members start no operation.
TEST_P(EitherWay, ClosedDatabaseRefusesAtOnce) {
    db.Close();
    if (GetParam() == Call::Sync) {
        EXPECT_HRESULT(pabi::RO_E_CLOSED, db.SaveChanges(Vector<PersistentState>::Make()));
        EXPECT_HRESULT(pabi::RO_E_CLOSED, db.ReadData(u"select 1"));
    } else {
        // There is no get() here on purpose: the exception has to come from the call itself, not
        // from an operation that failed later.
        EXPECT_HRESULT(pabi::RO_E_CLOSED, db.SaveChangesAsync(Vector<PersistentState>::Make()));
        EXPECT_HRESULT(pabi::RO_E_CLOSED, db.ReadDataAsync(u"select 1"));
    }
}

// --- Only asynchronous ------------------------------------------------------------------------

// The scheduler is held so that the work surely starts after what the test does next.
TEST_F(DatabaseAsync, StatesAreTakenAtTheCall) {
    auto states = Vector<PersistentState>::Make({NewItem(item, "a"), NewItem(item, "b"), NewItem(item, "c")});
    pabi::PlatformSchedulerHold();
    AsyncOperation<ResultInfo> op = db.SaveChangesAsync(states);
    // Emptied while the work is still held back. Work that looked at the caller's vector only when
    // it ran would save nothing, and the count below would be 0 instead of 3.
    states.Clear();
    pabi::PlatformSchedulerRelease();
    EXPECT_FALSE(op.get().HasError());
    EXPECT_EQ(RowCount(), 3);
}

TEST_F(DatabaseAsync, PropertiesAreReadWhenTheWorkRuns) {
    Database fresh = Database::Create(u"fresh", DatabaseLocation::Local);  // no connection open yet
    pabi::PlatformSchedulerHold();
    AsyncOperation<ResultInfo> op = fresh.ReadDataAsync(u"select 1");
    // The operation exists already but hasn't started. With the path it had at the call the read
    // would succeed, so an error from CreateConnection shows that the new path was used.
    fresh.Path(Platform::String::FromUtf8(Root() / "no-such-folder/x/items.db3"));
    pabi::PlatformSchedulerRelease();
    EXPECT_EQ(op.get().ErrorSource(), u"Database::CreateConnection");
}

TEST_F(DatabaseAsync, WorkStartingAfterCloseEndsInErrorClosed) {
    pabi::PlatformSchedulerHold();
    AsyncOperation<ResultInfo> op = db.SaveChangesAsync(Vector<PersistentState>::Make({NewItem(item, "late")}));
    // The save was accepted before the close, so the refusal can't come at the call as in
    // ClosedDatabaseRefusesAtOnce; it becomes the operation's own error, which get() throws.
    db.Close();
    pabi::PlatformSchedulerRelease();
    EXPECT_HRESULT(pabi::RO_E_CLOSED, op.get());
    EXPECT_EQ(op.Status(), AsyncStatus::Error);
    EXPECT_EQ(static_cast<uint32_t>(op.ErrorCode()), static_cast<uint32_t>(pabi::RO_E_CLOSED));
    EXPECT_EQ(RowCount(), 0);
}

TEST_F(DatabaseAsync, CoAwaitReturnsEachResultInTurn) {
    std::promise<Awaited> done;
    SaveThenRead(db, item, done);
    // Blocking is fine here because this thread has no dispatcher: the coroutine doesn't need it
    // in order to resume. The two rows read are the two just saved, so the read began after the
    // save had ended.
    Awaited out = done.get_future().get();
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.rows, 2u);
}

TEST_F(DatabaseAsync, OnADispatcherThreadCompletionComesBackToIt) {
    Platform::Dispatcher::Install();
    // A dispatcher thread may not block in get(), since completions are delivered through that
    // same thread; the call is refused instead of waiting.
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, db.ReadDataAsync(u"select 1").get());

    std::promise<std::thread::id> handlerThread;
    // No variable keeps this operation; the handler works with the one passed to it. It captures
    // handlerThread by reference, so the test must not leave before the handler has run.
    db.ReadDataAsync(u"select 1 as One").Completed([&](const AsyncOperation<ResultInfo>& op, AsyncStatus status) {
        EXPECT_EQ(status, AsyncStatus::Completed);
        EXPECT_EQ(op.GetResults().Data().Size(), 1u);
        handlerThread.set_value(std::this_thread::get_id());
    });
    std::promise<Awaited> done;
    SaveThenRead(db, item, done);
    auto handlerRan = handlerThread.get_future();
    auto awaited = done.get_future();
    // The handler and both resumptions of the coroutine are run by this thread's own dispatcher,
    // so waiting on either future would hang. The zero timeout only polls, and the loop goes on
    // until both are ready, in whichever order they finish.
    while (handlerRan.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           awaited.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        Platform::Dispatcher::RunWait(1000);
    EXPECT_EQ(handlerRan.get(), std::this_thread::get_id());
    Awaited out = awaited.get();
    EXPECT_EQ(out.rows, 2u);
    EXPECT_EQ(out.resumedOn, std::this_thread::get_id());
    // The dispatcher belongs to the thread, which later tests share; left in place, it would make
    // their get() calls fail as above.
    Platform::Dispatcher::Uninstall();
}
