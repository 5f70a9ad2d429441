// A cancel request that arrives once the work has begun changes nothing of its outcome: get()
// and co_await wait for the real end and give the full result, and the completion handler stays
// the application's. "Begun" is a latch: the state's text is a box of the test's own that holds
// the save inside its first read until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <latch>
#include <optional>
#include <thread>

#include "DatabaseHelpers.h"
#include "support/Eager.h"
#include "support/EngineFixture.h"
#include "support/ForeignTextBox.h"
#include "support/Watchdog.h"

using namespace MorvaneData::Storage;
using MorvaneTest::ItemClass;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
namespace pabi = Platform::abi;

namespace {

class CancelAfterStart : public MorvaneTest::ItemDatabaseTest {
protected:
    // Starts a save of one state whose text read waits for release(); returns once the work
    // is inside that read, and then cancels it.
    AsyncOperation<ResultInfo> StartAndCancel() {
        PersistentState state(item);
        state.AddValue(1, false, MorvaneTest::ForeignTextBox::Make(u"held", [this] {
                           if (m_blocked.exchange(true)) return;
                           m_entered.count_down();
                           m_release.wait();
                       }));
        state.Status(PersistentStatus::New);
        saved = state;
        AsyncOperation<ResultInfo> op = db.SaveChangesAsync(Vector<PersistentState>::Make({state}));
        m_entered.wait();
        op.Cancel();
        EXPECT_EQ(op.Status(), AsyncStatus::Canceled) << "a cancel request pending on running work reads Canceled";
        return op;
    }
    void Release() { m_release.count_down(); }

    void ExpectSaved(const AsyncOperation<ResultInfo>& op, const ResultInfo& result) {
        EXPECT_FALSE(result.HasError());
        EXPECT_EQ(op.Status(), AsyncStatus::Completed);
        EXPECT_GT(saved.Id(), 0);
        MorvaneTest::RawReader reader(LocalFile("items"));
        EXPECT_EQ(reader.Rows("select Name from Item"), (std::vector<std::vector<std::string>>{{"t:held"}}));
        // get() and co_await left the one handler slot free.
        std::optional<AsyncStatus> seen;
        op.Completed([&](const AsyncOperation<ResultInfo>&, AsyncStatus status) { seen = status; });
        EXPECT_EQ(seen, AsyncStatus::Completed);
    }

    PersistentState saved{nullptr};

private:
    std::atomic<bool> m_blocked{false};
    std::latch m_entered{1};
    std::latch m_release{1};
};

using MorvaneTest::Eager;

struct Outcome {
    std::optional<ResultInfo> result;
    pabi::HRESULT failure = 0;
    std::latch done{1};
};

Eager Await(AsyncOperation<ResultInfo> op, Outcome& out) {
    try {
        out.result = co_await op;
    } catch (const Platform::HResultError& error) {
        out.failure = error.code();
    }
    out.done.count_down();
}

}  // namespace

TEST_F(CancelAfterStart, GetWaitsForTheRealEndAndGivesTheResult) {
    MorvaneTest::Watchdog watchdog("get() after Cancel");
    AsyncOperation<ResultInfo> op = StartAndCancel();
    std::atomic<bool> returned{false};
    // The work is let go only once get() has returned or is blocked waiting for it.
    std::thread releaser([&] {
        while (!returned && pabi::PlatformAsyncWaitingThreads() == 0) std::this_thread::yield();
        Release();
    });
    std::optional<ResultInfo> result;
    pabi::HRESULT failure = 0;
    try {
        result = op.get();
    } catch (const Platform::HResultError& error) {
        failure = error.code();
    }
    returned = true;
    releaser.join();
    ASSERT_EQ(failure, 0) << "get() failed although the save went on";
    ExpectSaved(op, *result);
}

TEST_F(CancelAfterStart, CoAwaitResumesAtTheRealEndWithTheResult) {
    MorvaneTest::Watchdog watchdog("co_await after Cancel");
    AsyncOperation<ResultInfo> op = StartAndCancel();
    Outcome out;
    Await(op, out);  // returns once the coroutine is suspended, or has finished
    Release();
    out.done.wait();
    ASSERT_EQ(out.failure, 0) << "co_await failed although the save went on";
    ASSERT_TRUE(out.result);
    ExpectSaved(op, *out.result);
}
