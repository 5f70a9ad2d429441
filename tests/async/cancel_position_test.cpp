// A cancel of running work, by where the work stands when it comes: before the first state,
// between states, while a run of several rows waits or inside its statement, just before and at
// the commit, and for a read between rows and after its last one. The engine's test hooks cancel
// at that very point on the worker, so no timing decides anything. At every position the status
// read at the cancel, the end (handler, get(), co_await) and the file agree, and a canceled save
// leaves its states as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "engine/Database.h"
#include "engine/OperationControl.h"
#include "engine/Save.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"
#include "support/Eager.h"
#include "support/TempFolder.h"
#include "support/Watchdog.h"

using namespace MorvaneData::Storage;
using impl::OperationPoint;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
using Platform::box_value;
using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

// Where the hooks cancel: at point (and row index for OperationPoint::Row), or, with
// valuesRead, once the save has read the values of state number index (counting from 0), which
// in a run of several rows is just before the run's statement runs when it is the run's last.
struct Position {
    OperationPoint point = OperationPoint::Row;
    uint64_t index = 0;
    bool valuesRead = false;
};

// What the hooks share with the test: the operation to cancel, where, and what was seen.
struct HookState {
    pabi::IAsyncInfo* operation = nullptr;  // set before the work may start
    Position at;
    std::atomic<bool> canceled{false};
    std::atomic<AsyncStatus> statusAtCancel{AsyncStatus::Started};
    std::atomic<uint64_t> valuesReadCount{0};
    std::atomic<int64_t> lastRow{-1};
};
HookState* g_hook = nullptr;

void CancelHere() {
    if (g_hook->canceled.exchange(true)) return;
    g_hook->operation->Cancel();
    AsyncStatus status{};
    g_hook->operation->get_Status(&status);
    g_hook->statusAtCancel = status;
}

void AtPoint(OperationPoint point, uint64_t index) {
    if (point == OperationPoint::Row) g_hook->lastRow = static_cast<int64_t>(index);
    if (!g_hook->at.valuesRead && point == g_hook->at.point && (point != OperationPoint::Row || index == g_hook->at.index)) CancelHere();
}

void ValuesRead(impl::PersistentState&) {
    if (g_hook->at.valuesRead && g_hook->valuesReadCount++ == g_hook->at.index) CancelHere();
}

struct Awaited {
    std::optional<ResultInfo> result;
    pabi::HRESULT failure = 0;
};

MorvaneTest::Eager Await(AsyncOperation<ResultInfo> op, Awaited& out, std::latch& done) {
    try {
        out.result = co_await op;
    } catch (const Platform::HResultError& error) {
        out.failure = error.code();
    }
    done.count_down();
}

class CancelPosition : public ::testing::Test {
protected:
    void SetUp() override {
        db = Database(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(File()), sabi::DatabaseLocation::FullPath)));
        item = MetadataClass(com_ptr<sabi::IMetadataClass>(com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"Item")))));
        item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        item.AddMember(u"System.String", u"Name", true, false, false);
        db.MetadataClasses().Append(item);
        ASSERT_EQ(db.UpdateSchema().ErrorCode(), 0);
    }
    void TearDown() override {
        Unhook();
        db.Close();
        pabi::PlatformSchedulerDrain();
    }

    std::string File() const { return folder / "store.db3"; }
    int64_t StoredRows() const { return std::stoll(MorvaneTest::RawReader(File()).Rows("select count(*) from Item")[0][0].substr(2)); }

    Vector<PersistentState> NewStates(size_t count) {
        auto states = Vector<PersistentState>::Make();
        for (size_t i = 0; i < count; ++i) {
            PersistentState state(
                com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(item.abi()))));
            state.AddValue(1, false, box_value(String::FromUtf8("n" + std::to_string(i))));
            state.Status(PersistentStatus::New);
            states.Append(state);
        }
        return states;
    }

    // Starts the operation start() makes with the hooks cancelling at position; the work is
    // held back until the hooks know the operation.
    template <class Start> AsyncOperation<ResultInfo> Run(Position position, Start&& start) {
        m_state.emplace();
        g_hook = &*m_state;
        g_hook->at = position;
        pabi::PlatformSchedulerHold();
        AsyncOperation<ResultInfo> op = start();
        m_info = nullptr;
        op.abi()->QueryInterface(pabi::IID_IAsyncInfo, m_info.put_void());
        g_hook->operation = m_info.get();
        impl::TEST_operationAt.store(&AtPoint);
        impl::TEST_valuesRead.store(&ValuesRead);
        pabi::PlatformSchedulerRelease();
        return op;
    }
    void Unhook() {
        impl::TEST_operationAt.store(nullptr);
        impl::TEST_valuesRead.store(nullptr);
    }

    // The end as the completion handler, get() and co_await each see it; all agree.
    AsyncStatus End(const AsyncOperation<ResultInfo>& op, std::optional<ResultInfo>& result) {
        Awaited awaited;
        std::latch done{1};
        Await(op, awaited, done);
        done.wait();
        Unhook();
        std::optional<AsyncStatus> handled;
        op.Completed([&](const AsyncOperation<ResultInfo>&, AsyncStatus status) { handled = status; });
        AsyncStatus status = op.Status();
        EXPECT_EQ(handled, status);
        if (status == AsyncStatus::Canceled) {
            EXPECT_EQ(awaited.failure, pabi::E_ILLEGAL_METHOD_CALL) << "co_await of a canceled operation throws";
            EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, op.get());
            EXPECT_EQ(op.ErrorCode(), 0);
        } else {
            EXPECT_EQ(awaited.failure, 0);
            result = op.get();
            EXPECT_TRUE(awaited.result && *awaited.result == *result);
        }
        return status;
    }

    bool Canceled() const { return m_state->canceled; }
    AsyncStatus StatusAtCancel() const { return m_state->statusAtCancel; }
    int64_t LastRow() const { return m_state->lastRow; }

    MorvaneTest::TempFolder folder;
    Database db{nullptr};
    MetadataClass item{nullptr};

private:
    std::optional<HookState> m_state;
    com_ptr<pabi::IAsyncInfo> m_info;
};

struct SaveCase {
    const char* name;
    size_t states;
    Position at;
    AsyncStatus end;
    int64_t lastRow;  // the last row the save came to (-1: any)
};

const SaveCase kSaveCases[] = {
    {"before the first state", 10, {OperationPoint::Row, 0}, AsyncStatus::Canceled, 0},
    {"between states", 10, {OperationPoint::Row, 6}, AsyncStatus::Canceled, 6},
    {"while a run of 64 rows waits for more", 200, {OperationPoint::Row, 70}, AsyncStatus::Canceled, 70},
    // The first New state of a class goes alone, preparing its statement; states 1 to 64 make
    // the first run, whose statement runs once state 64's values are read. The engine's interrupt
    // stops it inside: the save never comes to the next row.
    {"inside a run's statement", 200, {OperationPoint::Row, 64, true}, AsyncStatus::Canceled, 64},
    {"just before the commit", 200, {OperationPoint::BeforeCommit}, AsyncStatus::Canceled, 199},
    {"at the commit", 200, {OperationPoint::Committing}, AsyncStatus::Completed, 199},
    {"at the commit, one state at a time", 10, {OperationPoint::Committing}, AsyncStatus::Completed, 9},
};

}  // namespace

TEST_F(CancelPosition, SaveEndsByWhereTheCancelCame) {
    MorvaneTest::Watchdog watchdog("cancel positions of a save");
    int64_t stored = 0;
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.name);
        Vector<PersistentState> states = NewStates(c.states);
        AsyncOperation<ResultInfo> op = Run(c.at, [&] { return db.SaveChangesAsync(states); });
        std::optional<ResultInfo> result;
        AsyncStatus end = End(op, result);
        ASSERT_TRUE(Canceled()) << "the position was reached";
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(StatusAtCancel(), c.end == AsyncStatus::Canceled ? AsyncStatus::Canceled : AsyncStatus::Started)
            << "a pending cancel reads Canceled only while the end can still be Canceled";
        EXPECT_EQ(LastRow(), c.lastRow);
        if (c.end == AsyncStatus::Completed) {
            ASSERT_TRUE(result);
            EXPECT_FALSE(result->HasError());
            stored += static_cast<int64_t>(c.states);
        }
        EXPECT_EQ(StoredRows(), stored);
        for (const PersistentState& state : states) {
            if (c.end == AsyncStatus::Canceled) EXPECT_EQ(state.RowId(), 0) << "the canceled save gave back no row id";
            else EXPECT_GT(state.RowId(), 0);
        }
        EXPECT_EQ(MorvaneTest::RawReader(File()).IntegrityCheck(), "ok");
        // The Database serves the next operation as usual.
        EXPECT_EQ(db.ReadData(u"select count(*) from Item", nullptr).ErrorCode(), 0);
    }
}

TEST_F(CancelPosition, ReadStopsAtItsNextRowUntilItHasReadTheLast) {
    MorvaneTest::Watchdog watchdog("cancel positions of a read");
    ASSERT_FALSE(db.SaveChanges(NewStates(20)).HasError());
    struct Case {
        const char* name;
        Position at;
        AsyncStatus end;
    };
    const Case cases[] = {
        {"between rows", {OperationPoint::Row, 5}, AsyncStatus::Canceled},
        {"after the last row", {OperationPoint::Committing}, AsyncStatus::Completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncOperation<ResultInfo> op = Run(c.at, [&] { return db.ReadDataAsync(u"select Id, Name from Item", nullptr); });
        std::optional<ResultInfo> result;
        EXPECT_EQ(End(op, result), c.end);
        ASSERT_TRUE(Canceled());
        EXPECT_EQ(StatusAtCancel(), c.end == AsyncStatus::Canceled ? AsyncStatus::Canceled : AsyncStatus::Started);
        if (c.end == AsyncStatus::Canceled) {
            EXPECT_EQ(LastRow(), 5) << "no row after the cancel";
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->Data().Size(), 20u);
        }
    }
}

// A save of cells gives its New rows' ids to the caller's slots, zeroed at the call: a canceled
// one leaves every slot as the call left it, one row at a time and in runs of several rows alike.
TEST_F(CancelPosition, ACanceledSaveOfCellsLeavesItsRowIdSlotsZero) {
    MorvaneTest::Watchdog watchdog("cancel positions of a save of cells");
    const SaveCase cases[] = {
        {"between rows", 10, {OperationPoint::Row, 6}, AsyncStatus::Canceled, 6},
        {"while a run of 64 rows waits for more", 200, {OperationPoint::Row, 70}, AsyncStatus::Canceled, 70},
        {"just before the commit, one row at a time", 10, {OperationPoint::BeforeCommit}, AsyncStatus::Canceled, 9},
        {"just before the commit", 200, {OperationPoint::BeforeCommit}, AsyncStatus::Canceled, 199},
        {"at the commit", 200, {OperationPoint::Committing}, AsyncStatus::Completed, 199},
    };
    com_ptr<sabi::IDatabase8> cells = db.pointer().try_as<sabi::IDatabase8>();
    ASSERT_TRUE(cells);
    int64_t stored = 0;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> names;
        std::vector<sabi::StateCell> row(c.states);
        for (size_t i = 0; i < c.states; ++i) names.push_back(u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        for (size_t i = 0; i < c.states; ++i) {
            row[i].kind = sabi::CellKind::String;
            row[i].length = static_cast<uint32_t>(names[i].size());
            row[i].text = names[i].data();
        }
        const uint32_t members[] = {1};
        std::vector<int64_t> rowIds(c.states, -1);
        const sabi::CellRun run{
            item.abi(),   static_cast<int32_t>(PersistentStatus::New), 1, members, static_cast<uint32_t>(c.states), row.data(),
            rowIds.data()};
        AsyncOperation<ResultInfo> op = Run(c.at, [&] {
            com_ptr<pabi::IAsyncOperation<sabi::IResultInfo*>> made;
            Platform::CheckHResult(cells->SaveCells2Async(1, &run, nullptr, nullptr, made.put()));
            return AsyncOperation<ResultInfo>(std::move(made));
        });
        std::optional<ResultInfo> result;
        AsyncStatus end = End(op, result);
        ASSERT_TRUE(Canceled());
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(LastRow(), c.lastRow);
        if (end == AsyncStatus::Completed) stored += static_cast<int64_t>(c.states);
        EXPECT_EQ(StoredRows(), stored);
        for (size_t i = 0; i < c.states; ++i) {
            if (end == AsyncStatus::Canceled) EXPECT_EQ(rowIds[i], 0) << "row " << i << ": the canceled save gave back no row id";
            else EXPECT_GT(rowIds[i], 0) << "row " << i;
        }
    }
}

// Another operation of the same Database, on the same connection, is never reached: one
// canceled while the first runs (held in its first row) ends Canceled, and the first is whole.
TEST_F(CancelPosition, ACancelReachesOnlyItsOwnOperation) {
    MorvaneTest::Watchdog watchdog("cancel of another operation");
    static std::latch* s_secondCanceled = nullptr;
    std::latch secondCanceled{1};
    s_secondCanceled = &secondCanceled;
    Vector<PersistentState> first = NewStates(150);
    Vector<PersistentState> second = NewStates(150);
    // No position of the first is canceled: the hook holds it at its first row instead.
    AsyncOperation<ResultInfo> a = Run({OperationPoint::Row, UINT64_MAX}, [&] { return db.SaveChangesAsync(first); });
    impl::TEST_operationAt.store([](OperationPoint point, uint64_t index) {
        static std::atomic<bool> held{false};
        if (point == OperationPoint::Row && index == 0 && !held.exchange(true)) s_secondCanceled->wait();
    });
    AsyncOperation<ResultInfo> b = db.SaveChangesAsync(second);
    b.Cancel();
    secondCanceled.count_down();
    std::optional<ResultInfo> result;
    EXPECT_EQ(End(a, result), AsyncStatus::Completed);
    std::optional<ResultInfo> none;
    EXPECT_EQ(End(b, none), AsyncStatus::Canceled);
    EXPECT_EQ(StoredRows(), 150);
    for (const PersistentState& state : first) EXPECT_GT(state.RowId(), 0);
    for (const PersistentState& state : second) EXPECT_EQ(state.RowId(), 0);
}

// Seeded random positions (not timing): the final status and the file agree every time.
TEST_F(CancelPosition, RandomPositionsAlwaysAgreeWithTheFile) {
    MorvaneTest::Watchdog watchdog("random cancel positions");
    std::mt19937 random(20240611);
    int64_t stored = 0;
    int canceled = 0, completed = 0;
    for (int round = 0; round < 1000; ++round) {
        size_t count = std::uniform_int_distribution<size_t>(1, 140)(random);
        Position at;
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0: at = {OperationPoint::Row, std::uniform_int_distribution<uint64_t>(0, count - 1)(random)}; break;
        case 1: at = {OperationPoint::Row, std::uniform_int_distribution<uint64_t>(0, count - 1)(random), true}; break;
        case 2: at = {OperationPoint::BeforeCommit}; break;
        default: at = {OperationPoint::Committing}; break;
        }
        SCOPED_TRACE(round);
        Vector<PersistentState> states = NewStates(count);
        AsyncOperation<ResultInfo> op = Run(at, [&] { return db.SaveChangesAsync(states); });
        std::optional<ResultInfo> result;
        AsyncStatus end = End(op, result);
        ASSERT_TRUE(end == AsyncStatus::Canceled || end == AsyncStatus::Completed);
        ASSERT_EQ(end == AsyncStatus::Canceled, at.point != OperationPoint::Committing);
        if (end == AsyncStatus::Completed) {
            ++completed;
            stored += static_cast<int64_t>(count);
            ASSERT_FALSE(result->HasError());
        } else {
            ++canceled;
        }
        ASSERT_EQ(StoredRows(), stored);
        for (const PersistentState& state : states) ASSERT_EQ(state.RowId() > 0, end == AsyncStatus::Completed);
    }
    EXPECT_GT(canceled, 0);
    EXPECT_GT(completed, 0);
}
