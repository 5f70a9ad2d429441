// Completion handlers that block on a nested operation never starve the shared pool: more
// handlers block at once than the pool's cap for work that may block would let run, and every
// nested read still gets a thread, since each blocked waiter lets the pool start one more.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <vector>

#include "DatabaseHelpers.h"
#include "support/EngineFixture.h"
#include "support/Watchdog.h"

using namespace MorvaneData::Storage;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
namespace pabi = Platform::abi;

using PoolGrowth = MorvaneTest::AppDataTest;

TEST_F(PoolGrowth, HandlersBlockingOnNestedReadsAllFinish) {
    MorvaneTest::Watchdog watchdog("handlers blocked on nested reads");
    uint32_t base = 0, cap = 0;
    pabi::PlatformSchedulerLimits(&base, &cap);
    ASSERT_GT(cap, 0u);
    // Beyond the cap: without growth every thread the pool may run ends up blocked in a handler.
    const uint32_t handlers = cap + base;
    Database db = Database::Create(u"pool", DatabaseLocation::Local);
    std::atomic<uint32_t> nestedRows{0};
    std::latch finished(handlers);
    std::vector<AsyncOperation<ResultInfo>> outer;
    pabi::PlatformSchedulerHold();  // every outer read is queued before any nested one
    for (uint32_t i = 0; i < handlers; ++i) {
        outer.push_back(db.ReadDataAsync(u"select 1 as One"));
        outer.back().Completed([&](const AsyncOperation<ResultInfo>&, AsyncStatus) {
            nestedRows += db.ReadDataAsync(u"select 2 as Two").get().Data().Size();
            finished.count_down();
        });
    }
    pabi::PlatformSchedulerRelease();
    finished.wait();
    EXPECT_EQ(nestedRows, handlers);
    for (const auto& op : outer) EXPECT_EQ(op.Status(), AsyncStatus::Completed);
    db.Close();
    pabi::PlatformSchedulerDrain();
}
