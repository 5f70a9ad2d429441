// The component stays loaded while an asynchronous operation or its result is alive.
#include <dlfcn.h>
#include <malloc.h>
#include <gtest/gtest.h>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"
#include "support/HeldMemory.h"

using namespace MorvaneData::Storage;
namespace pabi = Platform::abi;

namespace {

[[maybe_unused]] bool ComponentMapped() {
    void* handle = dlopen("libMorvaneData.Storage.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

}  // namespace

using AsyncModuleLifetime = MorvaneTest::AppDataTest;

TEST_F(AsyncModuleLifetime, UnloadsOnlyOnceTheOperationAndItsResultAreGone) {
    pabi::PlatformSchedulerHold();
    Platform::AsyncOperation<ResultInfo> op = Database::Create(u"lifetime", DatabaseLocation::Local).ReadDataAsync(u"select 1 as One");
    EXPECT_EQ(Platform::FreeUnusedModules(), 0u) << "the operation and its unrun work are alive";
    pabi::PlatformSchedulerRelease();
    ResultInfo result = op.get();
    EXPECT_EQ(result.Data().Size(), 1u);
    EXPECT_EQ(Platform::FreeUnusedModules(), 0u) << "the operation and the result are alive";
    op = nullptr;
    pabi::PlatformSchedulerDrain();  // the worker lets go of the operation
    EXPECT_EQ(Platform::FreeUnusedModules(), 0u) << "the result is alive";
    result = nullptr;
    EXPECT_EQ(Platform::FreeUnusedModules(), 1u);
#if !defined(MORVANE_KEEP_MODULES_MAPPED)
    EXPECT_FALSE(ComponentMapped());
#endif
}

// Once get() has returned, nothing but the application's handles holds the module: no wait
// for the pool to let go of the finished operation.
TEST_F(AsyncModuleLifetime, AFinishedOperationHoldsTheModuleOnlyThroughItsHandles) {
    for (int round = 0; round < 50; ++round) {
        {
            Database db = Database::Create(u"finished", DatabaseLocation::Local);
            EXPECT_FALSE(db.ReadDataAsync(u"select 1 as One").get().HasError());
            db.Close();
        }
        ASSERT_EQ(Platform::FreeUnusedModules(), 1u) << "round " << round;
    }
}

#if !defined(MORVANE_KEEP_MODULES_MAPPED)
// The memory of freed rows is kept for later reads, but not past the component's unload (its
// chunks unmapped, see records/RowChunks.h). (The C library's heap figures mean nothing under a
// sanitizer's allocator, and there the component is never unloaded.)
TEST_F(AsyncModuleLifetime, UnloadingGivesBackTheMemoryKeptForReads) {
    auto heapInUse = [] { return MorvaneTest::HeldMemory(); };
    const int64_t before = heapInUse();
    {
        Database db = Database::Create(u"kept", DatabaseLocation::Local);
        ResultInfo read = db.ReadData(
            u"with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
            u"select i as K, 'row ' || i as T from n");
        ASSERT_EQ(read.Data().Size(), 2000u);
        db.Close();
    }
    const int64_t kept = heapInUse() - before;
    EXPECT_GT(kept, 2000 * 64) << "the rows' memory stays for the next read";
    EXPECT_EQ(Platform::FreeUnusedModules(), 1u);
    EXPECT_LT(heapInUse() - before, kept / 4) << "and goes with the component";
}
#endif
