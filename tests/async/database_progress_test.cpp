// Progress of the Database's asynchronous work, through the projection: a save counts the states
// it writes (Unchanged ones in neither figure), a read the rows it has read (of 0: not known).
// The handler runs inside the operation: a call into the same Database is refused there, and a
// Cancel from it stops the work at its next row. The handler is set while the scheduler is held,
// so that it is in place before the work starts; the checks need no clock (the first and the
// last call always come).
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "DatabaseHelpers.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

using namespace MorvaneData::Storage;
using MorvaneTest::NewItem;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
namespace pabi = Platform::abi;

namespace {

struct Seen {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t callsBeforeCompletion = SIZE_MAX;
    pabi::HRESULT reentry = 0;
    std::promise<AsyncStatus> end;
};

class DatabaseProgress : public MorvaneTest::ItemDatabaseTest {
protected:
    // Starts the operation with a progress handler that records each call (and, when
    // cancelAtFirst, cancels from the first) and a completion handler after it.
    template <class Start> AsyncOperation<ResultInfo> Watch(Start&& start, Seen& seen, bool cancelAtFirst = false) {
        pabi::PlatformSchedulerHold();
        AsyncOperation<ResultInfo> op = start();
        op.Progress([&seen, cancelAtFirst, this](const AsyncOperation<ResultInfo>& self, uint64_t done, uint64_t total) {
            if (seen.calls.empty()) {
                try {
                    (void)db.AutoClose();
                } catch (const Platform::HResultError& error) {
                    seen.reentry = error.code();
                }
                if (cancelAtFirst) self.Cancel();
            }
            seen.calls.emplace_back(done, total);
        });
        op.Completed([&seen](const AsyncOperation<ResultInfo>&, AsyncStatus status) {
            seen.callsBeforeCompletion = seen.calls.size();
            seen.end.set_value(status);
        });
        pabi::PlatformSchedulerRelease();
        return op;
    }
};

void ExpectOrdered(const Seen& seen, uint64_t finalDone, uint64_t total) {
    ASSERT_FALSE(seen.calls.empty());
    EXPECT_EQ(seen.callsBeforeCompletion, seen.calls.size()) << "every call comes before the completion handler";
    EXPECT_EQ(seen.calls.back(), std::make_pair(finalDone, total));
    for (size_t i = 0; i < seen.calls.size(); ++i) {
        EXPECT_EQ(seen.calls[i].second, total);
        if (i > 0) {
            EXPECT_GE(seen.calls[i].first, seen.calls[i - 1].first);
        }
    }
    EXPECT_EQ(seen.reentry, pabi::E_ILLEGAL_METHOD_CALL) << "the handler runs inside the operation";
}

}  // namespace

TEST_F(DatabaseProgress, ASaveCountsTheStatesItWrites) {
    // 150 New (batched) and 5 Unchanged.
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < 150; ++i) states.Append(NewItem(item, "n" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) {
        PersistentState unchanged = NewItem(item, "u");
        unchanged.Status(PersistentStatus::Unchanged);
        states.Append(unchanged);
    }
    Seen seen;
    Watch([&] { return db.SaveChangesAsync(states); }, seen);
    EXPECT_EQ(seen.end.get_future().get(), AsyncStatus::Completed);
    ExpectOrdered(seen, 150, 150);
    EXPECT_EQ(seen.calls.front().first, 0u);
}

TEST_F(DatabaseProgress, AReadCountsItsRowsOfAnUnknownTotal) {
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < 20; ++i) states.Append(NewItem(item, "n" + std::to_string(i)));
    ASSERT_FALSE(db.SaveChanges(states).HasError());
    Seen seen;
    AsyncOperation<ResultInfo> op = Watch([&] { return db.ReadDataAsync(u"select Id, Name from Item", nullptr); }, seen);
    EXPECT_EQ(seen.end.get_future().get(), AsyncStatus::Completed);
    ExpectOrdered(seen, 20, 0);
    EXPECT_EQ(op.GetResults().Data().Size(), 20u);
}

TEST_F(DatabaseProgress, ACancelFromTheHandlerStopsTheSaveAtItsNextRow) {
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < 100; ++i) states.Append(NewItem(item, "n" + std::to_string(i)));
    Seen seen;
    Watch([&] { return db.SaveChangesAsync(states); }, seen, true);
    EXPECT_EQ(seen.end.get_future().get(), AsyncStatus::Canceled);
    ExpectOrdered(seen, 0, 100);
    EXPECT_EQ(MorvaneTest::RawReader(LocalFile("items")).Rows("select count(*) from Item"),
              (std::vector<std::vector<std::string>>{{"i:0"}}));
    for (const PersistentState& state : states) EXPECT_EQ(state.RowId(), 0);
}

// A save that fails on a row is rolled back whole; a cancel from the handler's last call, made
// after the failure, must not end it Canceled with the states keeping the row ids of the rows
// rolled back: whatever the end, the status read at the cancel, the end and the states agree.
TEST_F(DatabaseProgress, ACancelAfterAFailedSaveAgreesWithItsStates) {
    ASSERT_TRUE(MorvaneTest::RawExec(LocalFile("items"),
                                     "create trigger Refuse before insert on Item when NEW.Name = 'refused' "
                                     "begin select raise(abort, 'refused here'); end"));
    constexpr uint64_t kRefused = 5;
    auto states = Vector<PersistentState>::Make();
    for (uint64_t i = 0; i < 10; ++i) states.Append(NewItem(item, i == kRefused ? "refused" : "n" + std::to_string(i)));
    std::promise<AsyncStatus> end;
    std::optional<AsyncStatus> statusAtCancel;
    pabi::PlatformSchedulerHold();
    AsyncOperation<ResultInfo> op = db.SaveChangesAsync(states);
    // Only the last figures, given once the save has failed, count past the refused row.
    op.Progress([&](const AsyncOperation<ResultInfo>& self, uint64_t done, uint64_t) {
        if (done <= kRefused || statusAtCancel) return;
        self.Cancel();
        statusAtCancel = self.Status();
    });
    op.Completed([&](const AsyncOperation<ResultInfo>&, AsyncStatus status) { end.set_value(status); });
    pabi::PlatformSchedulerRelease();
    const AsyncStatus status = end.get_future().get();
    ASSERT_TRUE(statusAtCancel) << "the handler saw the failed save's last figures";
    EXPECT_EQ(*statusAtCancel == AsyncStatus::Canceled, status == AsyncStatus::Canceled)
        << "a pending cancel reads Canceled only when it ends so";
    EXPECT_EQ(MorvaneTest::RawReader(LocalFile("items")).Rows("select count(*) from Item"),
              (std::vector<std::vector<std::string>>{{"i:0"}}));
    if (status == AsyncStatus::Canceled) {
        for (const PersistentState& state : states) EXPECT_EQ(state.RowId(), 0) << "a canceled save leaves its states as they were";
    } else {
        ASSERT_EQ(status, AsyncStatus::Completed);
        EXPECT_TRUE(op.GetResults().HasError());
    }
}
