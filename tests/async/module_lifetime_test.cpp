// The component stays loaded while an asynchronous operation or its result is alive.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"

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
