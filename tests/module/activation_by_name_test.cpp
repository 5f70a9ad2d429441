// The component as an application reaches it: by runtime class name through the platform.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/Hresult.h"

using namespace Platform;
namespace pabi = Platform::abi;

namespace {

constexpr const char16_t* kResultInfo = u"MorvaneData.Storage.ResultInfo";

// RTLD_NOLOAD loads nothing: dlopen gives a handle only if the library is already mapped. That
// handle is a reference of its own, so it is closed again or the check itself would keep the
// library mapped. The only use is under a preprocessor condition, hence maybe_unused.
[[maybe_unused]] bool ComponentMapped() {
    void* handle = dlopen("libMorvaneData.Storage.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

}  // namespace

// The class is registered, so the platform finds its factory, and it is the factory that declines
// to make an instance. An unregistered name fails with REGDB_E_CLASSNOTREG instead.
TEST(ActivationByName, ResultInfoHasNoPublicConstructor) { EXPECT_HRESULT(pabi::E_NOTIMPL, ActivateInstance(String(kResultInfo))); }

TEST(ActivationByName, FactoryReportsItsClassNameAndBaseTrust) {
    Object factory = GetActivationFactory(String(kResultInfo));
    EXPECT_EQ(factory.RuntimeClassName(), u"MorvaneData.Storage.__ResultInfoActivationFactory");
    // Starts at a value other than the expected one, so the check passes only if the call wrote to
    // it.
    pabi::TrustLevel level = pabi::TrustLevel::FullTrust;
    ASSERT_EQ(factory.abi()->GetTrustLevel(&level), pabi::S_OK);
    EXPECT_EQ(level, pabi::TrustLevel::BaseTrust);
}

TEST(ActivationByName, UnknownClassOfTheNamespaceIsNotRegistered) {
    EXPECT_HRESULT(pabi::REGDB_E_CLASSNOTREG, GetActivationFactory(String(u"MorvaneData.Storage.NoSuchClass")));
}

TEST(ActivationByName, ModuleUnloadsOnlyWhenNothingItMadeIsAlive) {
    {
        // The braces matter: the factory must be released before the second FreeUnusedModules,
        // whose result is the number of modules let go, 0 here and 1 afterwards.
        Object factory = GetActivationFactory(String(kResultInfo));
        EXPECT_EQ(FreeUnusedModules(), 0u) << "a factory is still referenced";
        EXPECT_GE(LoadedModuleCount(), 1u);
    }
    EXPECT_EQ(FreeUnusedModules(), 1u);
    EXPECT_EQ(LoadedModuleCount(), 0u);
#if !defined(MORVANE_KEEP_MODULES_MAPPED)
    EXPECT_FALSE(ComponentMapped());
#endif
    // And activation loads it again.
    EXPECT_HRESULT(pabi::E_NOTIMPL, ActivateInstance(String(kResultInfo)));
    // The failed activation loaded the module but left no object behind, so it can be unloaded at
    // once.
    EXPECT_EQ(FreeUnusedModules(), 1u);
}

TEST(ActivationByName, TheProjectionsHeldFactoriesDoNotKeepTheModuleLoaded) {
    // Every class the projection activates, twice: the second time through the factory slots it
    // kept, which the unloading emptied.
    for (int round = 0; round < 2; ++round) {
        {
            MorvaneData::Storage::MetadataMember empty;
            MorvaneData::Storage::PersistentValue blank;
            // The path does not exist, and creating the Database object still has to succeed.
            MorvaneData::Storage::Database db = MorvaneData::Storage::Database::Create(u"/nonexistent/x.db3",
                                                                                       MorvaneData::Storage::DatabaseLocation::FullPath);
            MorvaneData::Storage::MetadataMember member(u"Int64", u"Id", false, true, false);
            MorvaneData::Storage::MetadataClass metadata(u"Thing");
            metadata.Members().Append(member);
            MorvaneData::Storage::PersistentState state(metadata);
            state.Values().Append(MorvaneData::Storage::PersistentValue(member, false, box_value(int64_t{1})));
            EXPECT_EQ(FreeUnusedModules(), 0u) << "round " << round << ": its objects are alive";
        }
        EXPECT_EQ(FreeUnusedModules(), 1u) << "round " << round;
        EXPECT_EQ(LoadedModuleCount(), 0u);
    }
}

TEST(ActivationByName, ATextReadByPositionOutlivesTheModule) {
    // Declared outside the block so that the text survives the metadata and the state, which are
    // destroyed before the module is asked to unload.
    std::optional<String> text;
    {
        MorvaneData::Storage::MetadataClass metadata(u"Thing");
        metadata.AddMember(u"System.String", u"Name", true, false, false);
        MorvaneData::Storage::PersistentState state(metadata);
        state.AddValue(0, false, box_value(String(u"Ada")));
        text = state.ValueAt<String>(0);
    }
    EXPECT_EQ(FreeUnusedModules(), 1u) << "the text holds nothing of the component";
    EXPECT_EQ(*text, u"Ada");
}

TEST(ActivationByName, AStateListsAndAnswersEachOfItsInterfaces) {
    MorvaneData::Storage::PersistentState state(MorvaneData::Storage::MetadataClass(u"Thing"));
    uint32_t count = 0;
    pabi::GUID* iids = nullptr;
    ASSERT_EQ(state.abi()->GetIids(&count, &iids), pabi::S_OK);
    // The interface ids are copied first because the array belongs to the caller, who must free it
    // with PlatformFree.
    std::vector<pabi::GUID> listed(iids, iids + count);
    pabi::PlatformFree(iids);
    namespace sabi = MorvaneData::Storage::abi;
    for (const pabi::GUID& iid : {sabi::IID_IPersistentState, sabi::IID_IPersistentState2, sabi::IID_IPersistentState3}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), iid), listed.end());
        com_ptr<pabi::IInspectable> answered;
        EXPECT_EQ(state.abi()->QueryInterface(iid, answered.put_void()), pabi::S_OK);
    }
    // The value needs more than 32 bits, so a row id narrowed on its way in or out would not
    // compare equal.
    state.RowId(int64_t{1} << 40);  // through IPersistentState2, the first part of IPersistentState3
    EXPECT_EQ(state.RowId(), int64_t{1} << 40);
}
