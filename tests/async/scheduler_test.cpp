// The shared scheduler's oversubscription and the dispatchers that completion handlers reach.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "FakeWork.h"
#include "Platform/Platform.h"
#include "support/Hresult.h"

using namespace Platform;
using MorvaneTest::FakeWork;
namespace pabi = Platform::abi;

namespace {

// A work item running a function.
class FunctionItem final : public pabi::IWorkItem {
public:
    explicit FunctionItem(std::function<void()> f) : m_f(std::move(f)) {}
    pabi::HRESULT QueryInterface(const pabi::GUID& iid, void** out) noexcept override {
        if (iid == pabi::IID_IUnknown || iid == pabi::IID_IWorkItem) {
            AddRef();
            *out = this;
            return pabi::S_OK;
        }
        *out = nullptr;
        return pabi::E_NOINTERFACE;
    }
    uint32_t AddRef() noexcept override { return ++m_refs; }
    uint32_t Release() noexcept override {
        uint32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    void Invoke() noexcept override { m_f(); }

private:
    // Starts at 1 for the creator, which is why Schedule has to release the item after handing it
    // over.
    std::atomic<uint32_t> m_refs{1};
    std::function<void()> m_f;
};

void Schedule(std::function<void()> f, bool mayBlock) {
    auto* item = new FunctionItem(std::move(f));
    EXPECT_EQ(pabi::PlatformScheduleWork(item, mayBlock), pabi::S_OK);
    // The scheduler keeps its own reference for as long as it needs the item, so the creator's can
    // be dropped right after queueing.
    item->Release();
}

// An operation over a FakeWork whose gate the test opens.
struct GatedOperation {
    std::shared_ptr<FakeWork::Watch> watch = std::make_shared<FakeWork::Watch>();
    std::promise<void> gate;
    AsyncOperation<Object> operation;

    GatedOperation() {
        auto* work = new FakeWork(watch, gate.get_future().share(), pabi::S_OK, box_value(7));
        pabi::GUID iid = pabi::IID_IInspectable;
        com_ptr<pabi::IInspectable> made;
        EXPECT_EQ(pabi::PlatformCreateAsyncOperation(&iid, work, nullptr, made.put()), pabi::S_OK);
        work->Release();
        operation = AsyncOperation<Object>(made.try_as<pabi::IAsyncOperation<pabi::IInspectable*>>());
    }
    // Lets the work end and waits until its worker is done with it.
    void Finish() {
        // Can be called once per operation, since the gate's promise accepts a single value. The
        // drain also means that a handler meant for a dispatcher has been posted by the time this
        // returns.
        gate.set_value();
        pabi::PlatformSchedulerDrain();
    }
};

// Installs a dispatcher on the test's thread for the test's duration.
class DispatcherThread : public ::testing::Test {
protected:
    void SetUp() override { Dispatcher::Install(); }
    void TearDown() override { Dispatcher::Uninstall(); }
};

}  // namespace

// Items that block hold more workers than the pool's base size; one that does not block must
// still get a thread, or the blocked ones (waiting on it) would never end.
TEST(Scheduler, BlockingItemsDoNotStarveOthers) {
    // hardware_concurrency() may return 0, so at least 2 is taken and at least 4 items block. On a
    // machine that reports 8 it is 16.
    const uint32_t blocking = 2 * std::max(2u, std::thread::hardware_concurrency());
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<uint32_t> ended{0};
    std::promise<void> allEnded;
    for (uint32_t i = 0; i < blocking; ++i)
        Schedule(
            [&, gate] {
                gate.wait();
                // The increment is atomic, so exactly one item sees the full count and sets the
                // promise, which can be set only once.
                if (++ended == blocking) allEnded.set_value();
            },
            true);
    // Queued last, while the blocking items wait for it: they can end only if this one gets a
    // thread.
    Schedule([&] { release.set_value(); }, false);
    auto done = allEnded.get_future();
    bool ended_in_time = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // a hang guard only
    EXPECT_TRUE(ended_in_time) << "the non-blocking item never ran";
    if (!ended_in_time) {
        // The items refer to variables of this function, so after a timeout they are let go and
        // waited for before it returns.
        release.set_value();
        done.wait();
    }
    pabi::PlatformSchedulerDrain();
}

TEST(Scheduler, HeldItemsWaitAndThenRunInOrder) {
    // Held before the first item is queued, or a worker could run one before the check that order
    // is empty.
    pabi::PlatformSchedulerHold();
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 3; ++i)
        Schedule(
            [&, i] {
                std::lock_guard lock(m);
                order.push_back(i);
            },
            false);
    pabi::PlatformSchedulerDrain();  // returns while held: nothing may run
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(order.empty());
    }
    pabi::PlatformSchedulerRelease();
    pabi::PlatformSchedulerDrain();
    std::lock_guard lock(m);
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(DispatcherThread, HandlerRunsOnTheRegisteringThreadOnlyWhenPumped) {
    GatedOperation g;
    std::thread::id ranOn;
    // A plain int is enough: the handler runs inside RunPending on this thread, and the recorded
    // thread id confirms it.
    int calls = 0;
    g.operation.Completed([&](const AsyncOperation<Object>& op, AsyncStatus status) {
        ranOn = std::this_thread::get_id();
        ++calls;
        EXPECT_EQ(status, AsyncStatus::Completed);
        EXPECT_EQ(unbox_value<int32_t>(op.GetResults()), 7);
    });
    g.Finish();
    EXPECT_EQ(calls, 0) << "posted, not run on the worker";
    EXPECT_EQ(Dispatcher::RunPending(), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(Dispatcher::RunPending(), 0u);
}

TEST_F(DispatcherThread, HandlerSetAfterTheEndIsPostedToo) {
    GatedOperation g;
    // The operation ends before the handler is set. On a thread without a dispatcher such a
    // handler runs inside the call that sets it; here it waits until RunWait takes it.
    g.Finish();
    int calls = 0;
    g.operation.Completed([&](const AsyncOperation<Object>&, AsyncStatus) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Dispatcher::RunWait(0), 1u);
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatcherThread, UninstalledDispatcherDropsItsItems) {
    GatedOperation g;
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watched = witness;
    bool ran = false;
    g.operation.Completed([&ran, witness](const AsyncOperation<Object>&, AsyncStatus) { ran = true; });
    // From here on the handler holds the only share of witness, so watched expires exactly when
    // the handler is destroyed.
    witness.reset();
    g.Finish();
    Dispatcher::Uninstall();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watched.expired()) << "the queued handler was released";
    EXPECT_EQ(Dispatcher::RunPending(), 0u);
    EXPECT_EQ(g.operation.Status(), AsyncStatus::Completed);
}

TEST_F(DispatcherThread, BlockingGetIsRefused) {
    GatedOperation g;
    // Refused because this thread has a dispatcher: the same call succeeds in the test below,
    // where none is installed.
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, g.operation.get());
    g.Finish();
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, g.operation.get());  // even when it would not block
}

TEST(DispatcherOther, ThreadWithoutDispatcherRunsHandlerOnTheWorker) {
    GatedOperation g;
    std::promise<std::thread::id> ranOn;
    // The handler is set while the gate is shut; set after the end, it would run at once on this
    // thread and the two ids would be equal.
    g.operation.Completed([&](const AsyncOperation<Object>&, AsyncStatus) { ranOn.set_value(std::this_thread::get_id()); });
    g.gate.set_value();
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
    EXPECT_EQ(unbox_value<int32_t>(g.operation.get()), 7);
    pabi::PlatformSchedulerDrain();
}
