/*
 * Activates classes by name out of test modules and checks which modules get loaded, cached and
 * unloaded along the way. The set of loaded modules belongs to the process, so the fixture
 * registers the module directory and frees unused modules before a test and again after it, which
 * lets module counts start from zero. Helpers turn the raw calls into a failure code, a factory
 * slot or an owned object, while the dynamic loader is asked separately what is still mapped.
 * References held by a test decide whether a module may go, so the scopes and resets of local
 * objects are part of what is tested.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Platform.h"

#ifndef TEST_MODULE_DIR
#error "TEST_MODULE_DIR must name the folder of the test modules"
#endif

namespace {

namespace abi = Platform::abi;
using Platform::String;

const std::string kModuleDirectory = TEST_MODULE_DIR;

// Returns the code of a factory lookup. The out pointer starts as a non-null dummy, so a failing
// call has to write null itself to pass. On success the reference is given back at once, since it
// would otherwise keep the module loaded for the rest of the test.
abi::HRESULT ActivationFailure(std::u16string_view className) {
    abi::IActivationFactory* factory = reinterpret_cast<abi::IActivationFactory*>(1);
    abi::HRESULT hr = abi::PlatformGetActivationFactory(String(className).get(), &factory);
    if (abi::Succeeded(hr)) {
        factory->Release();
    } else {
        EXPECT_EQ(factory, nullptr);
    }
    return hr;
}

// Whether the loader still has the module file mapped (asking does not load it).
bool IsMapped(const char* file) {
    // With RTLD_NOLOAD, dlopen returns a handle only for a library that is already resident. That
    // handle still counts as a reference, so it is closed again; otherwise the question itself
    // would keep the module mapped.
    void* handle = dlopen((kModuleDirectory + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// A failed lookup becomes an exception here, so callers can use the slot directly. The slot is not
// released by its callers, unlike a factory taken from it.
abi::FactorySlot* SlotOf(std::u16string_view className, const abi::GUID& iid = abi::iid_v<abi::IActivationFactory>) {
    abi::FactorySlot* slot = nullptr;
    Platform::CheckHResult(abi::PlatformGetFactorySlot(String(className).get(), &iid, &slot));
    return slot;
}

// The returned object owns the reference that the slot call handed out. As long as it lives, the
// factory's module cannot be unloaded.
Platform::Object TakeFrom(abi::FactorySlot* slot) {
    Platform::com_ptr<abi::IInspectable> factory;
    Platform::CheckHResult(abi::PlatformGetFactoryFromSlot(slot, factory.put_void()));
    return Platform::Object(std::move(factory));
}

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::AddModuleDirectory(String::FromUtf8(kModuleDirectory));
        // Drops modules that were left loaded with nothing alive in them. The assertion then
        // catches an object that leaked from an earlier test, because it would distort every count
        // that follows.
        Platform::FreeUnusedModules();
        ASSERT_EQ(Platform::LoadedModuleCount(), 0u);
    }
    void TearDown() override { Platform::FreeUnusedModules(); }
};

TEST_F(ActivationTest, RegisteredDirectoryServesTheClass) {
    Platform::Object widget = Platform::ActivateInstance(u"Test.Module.Widget");
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget.RuntimeClassName(), u"Test.Module.Widget");
    EXPECT_TRUE(widget.as<abi::IClosable>());
    EXPECT_EQ(Platform::LoadedModuleCount(), 1u);
    EXPECT_TRUE(IsMapped("libTest.Module.so"));
}

// "Test.Other" has no module and "Test.Module" declines "Test.Module.Fallback": both classes
// are served by module "Test".
TEST_F(ActivationTest, NamespaceIsWalkedUpToTheModuleThatServesTheClass) {
    for (std::u16string_view name : {u"Test.Other.Thing", u"Test.Module.Fallback"}) {
        SCOPED_TRACE(String(name).ToUtf8());
        Platform::Object instance = Platform::ActivateInstance(String(name));
        EXPECT_EQ(instance.RuntimeClassName(), name);
    }
    EXPECT_TRUE(IsMapped("libTest.so"));
}

// Each case runs after the previous ones; the module count shows which modules were tried.
TEST_F(ActivationTest, NameNoModuleServesIsNotRegistered) {
    // The count is cumulative, because modules tried for one name stay loaded for the next.
    // "Test.Module" loads module "Test" and gives 1; "Test.Module.Unknown" then adds module
    // "Test.Module" and gives 2.
    struct Case {
        std::u16string_view name;
        uint32_t modulesLoadedAfter;
    };
    const Case cases[] = {
        {u"Test", 0},  // a full name is never a module name
        {u"Nowhere.Space.Class", 0},
        {u"Test.Module", 1},          // only module "Test" is asked
        {u"Test.Broken.Thing", 1},    // libTest.Broken.so lacks the exports and is not kept
        {u"Test.Module.Unknown", 2},  // both modules decline
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String(c.name).ToUtf8());
        try {
            Platform::GetActivationFactory(String(c.name));
            ADD_FAILURE() << "activation succeeded";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(error.code(), abi::REGDB_E_CLASSNOTREG);
            // The error message has to name the class that was asked for, not just carry the code.
            EXPECT_NE(error.message().ToUtf8().find(String(c.name).ToUtf8()), std::string::npos) << error.what();
        }
        EXPECT_EQ(Platform::LoadedModuleCount(), c.modulesLoadedAfter);
    }
#if !defined(MORVANE_KEEP_MODULES_MAPPED)
    // The loader's own view is checked only when modules are really unmapped; the module counts
    // above hold in either configuration.
    EXPECT_FALSE(IsMapped("libTest.Broken.so"));
#endif
}

// "Test.Module" fails the class with its own error: that ends the search.
TEST_F(ActivationTest, ModuleFailureIsReturnedAsIs) { EXPECT_EQ(ActivationFailure(u"Test.Module.Failing"), abi::E_NOTIMPL); }

TEST_F(ActivationTest, MalformedArgumentsAreRejected) {
    // There is no terminator, so the view below is built with an explicit length of 8. The NUL at
    // index 5 must count as part of the name rather than end it.
    const char16_t withNul[] = {u'T', u'e', u's', u't', u'.', u'\0', u'.', u'W'};
    for (std::u16string_view name :
         {std::u16string_view(u""), std::u16string_view(u".Test.Widget"), std::u16string_view(u"Test.Widget."),
          std::u16string_view(u"Test..Widget"), std::u16string_view(u"../lib/Test.Widget"), std::u16string_view(withNul, 8)}) {
        SCOPED_TRACE(String(name).ToUtf8());
        EXPECT_EQ(ActivationFailure(name), abi::E_INVALIDARG);
    }
    EXPECT_EQ(abi::PlatformGetActivationFactory(String(u"Test.Module.Widget").get(), nullptr), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformAddModuleDirectory(nullptr), abi::E_INVALIDARG);
    // A count of zero shows that the malformed names were refused before any module was loaded.
    EXPECT_EQ(Platform::LoadedModuleCount(), 0u);
}

TEST_F(ActivationTest, FactoryIsCachedPerClass) {
    Platform::Object first = Platform::GetActivationFactory(u"Test.Module.Widget");
    Platform::Object second = Platform::GetActivationFactory(u"Test.Module.Widget");
    EXPECT_EQ(first, second);
    // Factories are shared but instances are not. Both temporaries live until the end of the full
    // expression, so a reused address cannot make two instances look equal.
    EXPECT_NE(Platform::ActivateInstance(u"Test.Module.Widget"), Platform::ActivateInstance(u"Test.Module.Widget"));
}

TEST_F(ActivationTest, ACachedClassLetsNoOtherNameThrough) {
    Platform::Object cached = Platform::GetActivationFactory(u"Test.Module.Widget");
    // The name has 18 characters and the NUL is the 19th. A cache that compared names as C strings
    // would take this one for the cached "Test.Module.Widget".
    const char16_t withNul[] = {u'T', u'e', u's', u't', u'.', u'M', u'o', u'd', u'u', u'l',
                                u'e', u'.', u'W', u'i', u'd', u'g', u'e', u't', u'\0'};
    EXPECT_EQ(ActivationFailure(std::u16string_view(withNul, std::size(withNul))), abi::E_INVALIDARG);
    // One character short of the cached name, so a prefix match would be caught here.
    EXPECT_EQ(ActivationFailure(u"Test.Module.Widge"), abi::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Platform::GetActivationFactory(String(std::u16string(u"Test.Module.Widget"))), cached)
        << "another string of the same text finds the cached factory";
}

TEST_F(ActivationTest, ModuleIsUnloadedOnlyWhenNothingOfItIsAlive) {
    Platform::Object factory = Platform::GetActivationFactory(u"Test.Module.Widget");
    Platform::Object widget = Platform::ActivateInstance(u"Test.Module.Widget");
    ASSERT_EQ(Platform::LoadedModuleCount(), 1u);

    // The return value is the number of modules unloaded by this call, so 0 means that the living
    // objects protected theirs.
    EXPECT_EQ(Platform::FreeUnusedModules(), 0u);  // factory and widget alive
    factory = nullptr;
    EXPECT_EQ(Platform::FreeUnusedModules(), 0u);  // widget alive
    EXPECT_EQ(Platform::LoadedModuleCount(), 1u);
    EXPECT_EQ(widget.RuntimeClassName(), u"Test.Module.Widget");  // its code is still there

    // The widget is the last object from the module. Its release must come before the next call,
    // which can then unload exactly one module.
    widget = nullptr;
    EXPECT_EQ(Platform::FreeUnusedModules(), 1u);
    EXPECT_EQ(Platform::LoadedModuleCount(), 0u);
#if !defined(MORVANE_KEEP_MODULES_MAPPED)
    EXPECT_FALSE(IsMapped("libTest.Module.so"));
#endif

    // Activating again after the unload proves that no stale factory stayed in the cache: the
    // module is loaded anew and counted as 1.
    EXPECT_EQ(Platform::ActivateInstance(u"Test.Module.Widget").RuntimeClassName(), u"Test.Module.Widget");
    EXPECT_EQ(Platform::LoadedModuleCount(), 1u);
}

TEST_F(ActivationTest, ASlotHoldsTheClassFactoryWithoutKeepingItsModuleLoaded) {
    abi::FactorySlot* slot = SlotOf(u"Test.Module.Widget");
    EXPECT_EQ(SlotOf(u"Test.Module.Widget"), slot) << "one slot per class and interface";
    // The same class with another interface id gets a different slot.
    EXPECT_NE(SlotOf(u"Test.Module.Widget", abi::iid_v<abi::IInspectable>), slot);
    EXPECT_EQ(Platform::LoadedModuleCount(), 0u) << "a slot loads nothing until used";

    // The second round uses the slot after its module was unloaded, so the slot must have been
    // emptied and must load the module again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            // The inner scope ends this reference before the module is expected to go. Moving the
            // check after the scope into it would give 0 instead of 1.
            Platform::Object factory = TakeFrom(slot);
            EXPECT_EQ(factory, Platform::GetActivationFactory(u"Test.Module.Widget"));
            EXPECT_EQ(TakeFrom(slot), factory);
            EXPECT_EQ(Platform::FreeUnusedModules(), 0u) << "the caller's reference keeps it";
        }
        EXPECT_EQ(Platform::FreeUnusedModules(), 1u) << "the slot's own reference does not";
        EXPECT_EQ(Platform::LoadedModuleCount(), 0u);
    }
}

TEST_F(ActivationTest, ASlotReportsTheLookupsFailuresAndStaysUsable) {
    const abi::GUID iid = abi::iid_v<abi::IActivationFactory>;
    // A non-null dummy, so that the failing call is seen to write null.
    abi::FactorySlot* slot = reinterpret_cast<abi::FactorySlot*>(1);
    EXPECT_EQ(abi::PlatformGetFactorySlot(String(u"Test..Widget").get(), &iid, &slot), abi::E_INVALIDARG);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(abi::PlatformGetFactorySlot(String(u"Test.Module.Widget").get(), nullptr, &slot), abi::E_INVALIDARG);
    EXPECT_EQ(abi::PlatformGetFactorySlot(String(u"Test.Module.Widget").get(), &iid, nullptr), abi::E_POINTER);
    void* factory = nullptr;
    EXPECT_EQ(abi::PlatformGetFactoryFromSlot(nullptr, &factory), abi::E_INVALIDARG);
    EXPECT_EQ(abi::PlatformGetFactoryFromSlot(SlotOf(u"Test.Module.Widget"), nullptr), abi::E_POINTER);

    struct Case {
        const char16_t* className;
        abi::GUID iid;
        abi::HRESULT expected;
    };
    for (const Case& c : {Case{u"Test.Module.Nothing", iid, abi::REGDB_E_CLASSNOTREG}, Case{u"Test.Module.Failing", iid, abi::E_NOTIMPL},
                          Case{u"Test.Module.Widget", abi::iid_v<abi::IClosable>, abi::E_NOINTERFACE}}) {
        SCOPED_TRACE(String(c.className).ToUtf8());
        // Getting the slot succeeds even for a class that cannot be activated; the failure appears
        // only when a factory is taken from the slot.
        abi::FactorySlot* failing = SlotOf(c.className, c.iid);
        // The second attempt must give the same code as the first, so a failure neither changes
        // nor breaks the slot. The dummy is set again each time, to prove that null is written on
        // both attempts.
        for (int attempt = 0; attempt < 2; ++attempt) {
            factory = reinterpret_cast<void*>(1);
            EXPECT_EQ(abi::PlatformGetFactoryFromSlot(failing, &factory), c.expected);
            EXPECT_EQ(factory, nullptr);
        }
    }
    EXPECT_EQ(TakeFrom(SlotOf(u"Test.Module.Widget")), Platform::GetActivationFactory(u"Test.Module.Widget"));
}

// Four threads activate classes while a fifth keeps freeing unused modules. Each makes 300 rounds
// with two activations, 2400 in all, and a wrong class name or a failure code counts as a failure.
TEST_F(ActivationTest, ConcurrentActivationSurvivesUnloading) {
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread unloader([&] {
        while (!done.load()) Platform::FreeUnusedModules();
    });
    std::vector<std::thread> activators;
    for (int t = 0; t < 4; ++t) {
        activators.emplace_back([&, t] {
            // Odd threads use a class served by module "Test.Module" and even ones a class served
            // by "Test", so both modules are loaded and unloaded under contention.
            const char16_t* name = t % 2 ? u"Test.Module.Widget" : u"Test.Other.Thing";
            abi::FactorySlot* slot = SlotOf(name);
            for (int i = 0; i < 300; ++i) {
                try {
                    if (Platform::ActivateInstance(name).RuntimeClassName() != name) ++failures;
                    // The slot's factory, taken while the unloader empties the slots.
                    Platform::com_ptr<abi::IInspectable> widget;
                    // The factory from the slot is a temporary that ends with this statement. From
                    // then on the widget alone has to keep its module loaded while its class name
                    // is read.
                    Platform::CheckHResult(TakeFrom(slot).as<abi::IActivationFactory>()->ActivateInstance(widget.put()));
                    if (Platform::Object(std::move(widget)).RuntimeClassName() != name) ++failures;
                } catch (const Platform::HResultError&) {
                    // Failures are counted rather than thrown on, because an exception leaving a
                    // thread function ends the process.
                    ++failures;
                }
            }
        });
    }
    // The activators are joined before done is set, so unloading goes on for as long as they run.
    // All threads are joined before the locals they capture by reference go out of scope.
    for (std::thread& activator : activators) activator.join();
    done = true;
    unloader.join();
    EXPECT_EQ(failures.load(), 0);
    // With every object gone, one last call must be able to unload whatever is left.
    Platform::FreeUnusedModules();
    EXPECT_EQ(Platform::LoadedModuleCount(), 0u);
}

}  // namespace
