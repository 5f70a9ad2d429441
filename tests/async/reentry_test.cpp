// Application code that the library runs inside an operation (a VectorChanged handler on the
// class's Members, which a read fills with members for unknown columns; a box of the
// application's own being bound) and that calls the same Database back, or waits for one of
// its operations, is refused at once with E_ILLEGAL_METHOD_CALL and a message, and the outer
// operation goes on. Completion handlers run after the operation has let the Database go, so
// they may use it freely.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "DatabaseHelpers.h"
#include "support/EngineFixture.h"
#include "support/ForeignTextBox.h"
#include "support/Watchdog.h"

using namespace MorvaneData::Storage;
using MorvaneTest::ItemClass;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
namespace pabi = Platform::abi;

namespace {

using Reentry = MorvaneTest::ItemDatabaseTest;

// What a call made from inside the operation ended in.
struct Refusal {
    pabi::HRESULT code = 0;
    std::string message;
    bool called = false;
};

void Record(Refusal& out, const std::function<void()>& call) {
    if (out.called) return;
    out.called = true;
    try {
        call();
    } catch (const Platform::HResultError& error) {
        out.code = error.code();
        out.message = error.message().ToUtf8();
    }
}

// A class with no members, whose first member (added by a read for its first column) runs call.
MetadataClass ClassCalling(Refusal& out, std::function<void()> call) {
    MetadataClass probe(u"Probe");
    probe.Members().VectorChanged([&out, call](auto&&...) { Record(out, call); });
    return probe;
}

void ExpectRefused(const Refusal& out) {
    EXPECT_TRUE(out.called);
    EXPECT_EQ(static_cast<uint32_t>(out.code), static_cast<uint32_t>(pabi::E_ILLEGAL_METHOD_CALL));
    EXPECT_FALSE(out.message.empty()) << "the refusal says why";
}

}  // namespace

// Every kind of member: operations, property accessors, Close, an asynchronous member.
TEST_F(Reentry, EveryMemberCalledFromInsideAReadIsRefused) {
    MorvaneTest::Watchdog watchdog("re-entry from a read");
    struct Case {
        const char* name;
        std::function<void(Database&)> call;
    };
    const Case cases[] = {
        {"ReadData", [](Database& d) { d.ReadData(u"select 1"); }},
        {"SaveChanges", [](Database& d) { d.SaveChanges(Vector<PersistentState>::Make()); }},
        {"UpdateSchema", [](Database& d) { d.UpdateSchema(); }},
        {"Path", [](Database& d) { d.Path(); }},
        {"AutoClose", [](Database& d) { d.AutoClose(true); }},
        {"MetadataClasses", [](Database& d) { d.MetadataClasses(); }},
        {"ReadDataAsync", [](Database& d) { d.ReadDataAsync(u"select 1"); }},
        {"Close", [](Database& d) { d.Close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refusal out;
        Database& target = db;
        ResultInfo read = db.ReadData(u"select 7 as Extra", ClassCalling(out, [&] { c.call(target); }));
        ExpectRefused(out);
        EXPECT_FALSE(read.HasError());
        EXPECT_EQ(read.Data().Size(), 1u);
    }
    EXPECT_FALSE(db.ReadData(u"select 1").HasError()) << "the Database is still open and works";
}

TEST_F(Reentry, ABoxBeingBoundThatCallsTheDatabaseIsRefused) {
    MorvaneTest::Watchdog watchdog("re-entry from a box");
    Refusal out;
    PersistentState state(item);
    state.AddValue(1, false, MorvaneTest::ForeignTextBox::Make(u"boxed", [&] { Record(out, [&] { db.ReadData(u"select 1"); }); }));
    state.Status(PersistentStatus::New);
    ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make({state}));
    ExpectRefused(out);
    EXPECT_FALSE(saved.HasError());
    MorvaneTest::RawReader reader(LocalFile("items"));
    EXPECT_EQ(reader.Rows("select Name from Item"), (std::vector<std::vector<std::string>>{{"t:boxed"}}));
}

// The operation waited for needs the lock the waiting thread holds: waiting would never end.
TEST_F(Reentry, WaitingInsideAnOperationForAnotherOfTheSameDatabaseIsRefused) {
    MorvaneTest::Watchdog watchdog("a wait from inside an operation");
    pabi::PlatformSchedulerHold();  // keeps the awaited read queued until the wait is tried
    AsyncOperation<ResultInfo> pending = db.ReadDataAsync(u"select 1 as One");
    Refusal out;
    ResultInfo read = db.ReadData(u"select 7 as Extra", ClassCalling(out, [&] { pending.get(); }));
    pabi::PlatformSchedulerRelease();
    ExpectRefused(out);
    EXPECT_FALSE(read.HasError());
    EXPECT_EQ(pending.get().Data().Size(), 1u) << "outside the operation the same wait works";

    // Waiting there for an operation of another Database is fine.
    Database other = Database::Create(u"other", DatabaseLocation::Local);
    Refusal none;
    db.ReadData(u"select 7 as Extra", ClassCalling(none, [&] { other.ReadDataAsync(u"select 1").get(); }));
    EXPECT_TRUE(none.called);
    EXPECT_EQ(none.code, 0);
    other.Close();
}

// The same refusal on a worker, inside asynchronous work; a completion handler, which runs
// after the work has let the Database go, uses it freely.
TEST_F(Reentry, InsideAsynchronousWorkTooButNotInItsCompletionHandler) {
    MorvaneTest::Watchdog watchdog("re-entry from asynchronous work");
    Refusal inside;
    std::optional<bool> handlerReadOk;
    std::latch handled(1);
    AsyncOperation<ResultInfo> op = db.ReadDataAsync(u"select 7 as Extra", ClassCalling(inside, [&] { db.AutoClose(); }));
    op.Completed([&](const AsyncOperation<ResultInfo>&, AsyncStatus) {
        handlerReadOk = !db.ReadData(u"select 1").HasError();
        handled.count_down();
    });
    handled.wait();
    ExpectRefused(inside);
    EXPECT_EQ(op.Status(), AsyncStatus::Completed);
    EXPECT_EQ(handlerReadOk, true);
}
