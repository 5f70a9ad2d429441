// The component's module surface from inside: the object count behind DllCanUnloadNow, the
// shared success result, and the boundary every binary method goes through.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "MorvaneData/Storage.h"
#include "Platform/abi_runtime.h"
#include "base/Boundary.h"
#include "base/Vectors.h"
#include "records/ResultInfo.h"
#include "records/RowBlock.h"
#include "support/Hresult.h"

// The module's exported entry points are declared by hand, so linkage and signature must match
// their definitions.
extern "C" Platform::abi::HRESULT DllCanUnloadNow() noexcept;
extern "C" Platform::abi::HRESULT DllGetActivationFactory(Platform::abi::HSTRING, Platform::abi::IActivationFactory**) noexcept;

using namespace MorvaneData::Storage;
using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

TEST(Module, CanUnloadOnlyWhileNothingItMadeIsAlive) {
    // S_OK means the module may be unloaded, S_FALSE that something it made is alive. The count is
    // shared by the whole process, so this first check stops the test if an earlier one left an
    // object behind.
    ASSERT_EQ(DllCanUnloadNow(), pabi::S_OK);
    {
        com_ptr<pabi::IActivationFactory> factory;
        ASSERT_EQ(DllGetActivationFactory(String(u"MorvaneData.Storage.ResultInfo").get(), factory.put()), pabi::S_OK);
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
    {
        // The object is created holding one reference, which attach adopts. Wrapping it in a way
        // that added another would leave the count above zero for good.
        auto result = com_ptr<impl::ResultInfo>::attach(new impl::ResultInfo(5, u"tag", u"busy"));
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
        auto data = result->Data();  // the vector the result made outlives it
        result = nullptr;
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
    {
        Platform::Object box = Platform::box_value(int64_t{42});
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
        com_ptr<pabi::IWeakReference> weak;
        ASSERT_EQ(box.pointer().try_as<pabi::IWeakReferenceSource>()->GetWeakReference(weak.put()), pabi::S_OK);
        // Dropping the last strong reference destroys the boxed value, so what still counts below
        // is the weak reference alone.
        box = nullptr;
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE) << "a weak reference is still alive";
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
}

TEST(Module, SharedSuccessResultDoesNotKeepTheModuleButItsHoldersDo) {
    // The returned reference is a temporary that ends with this statement. The module's own hold
    // on the shared object is not counted, otherwise the module could not unload once this had
    // been called.
    impl::ResultInfo::GetSuccessResult();  // made and held by the module only
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
    {
        auto success = impl::ResultInfo::GetSuccessResult();
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
    }
    {
        // Only the vector is held here, since the result it came from is released at the end of
        // the statement. Holding that part of the shared result is enough to keep the module.
        auto data = impl::ResultInfo::GetSuccessResult()->Data();
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
}

// A weak reference to the shared result or its Data keeps the module while it is held, and
// only then.
TEST(Module, AWeakReferenceToTheSharedSuccessResultKeepsTheModuleOnlyWhileHeld) {
    // The source pointer is released on return, so the caller is left with the weak reference and
    // nothing else. The checks are EXPECT because the ASSERT macros cannot be used in a function
    // that returns a value.
    auto weakOf = [](pabi::IUnknown* object) {
        com_ptr<pabi::IWeakReferenceSource> source;
        EXPECT_EQ(object->QueryInterface(pabi::IID_IWeakReferenceSource, source.put_void()), pabi::S_OK);
        com_ptr<pabi::IWeakReference> weak;
        EXPECT_EQ(source->GetWeakReference(weak.put()), pabi::S_OK);
        return weak;
    };
    {
        // The temporary that owns the result lives until the end of the full expression, so the
        // raw pointer is valid while weakOf runs. After that only the weak reference remains.
        com_ptr<pabi::IWeakReference> weak = weakOf(
            static_cast<MorvaneData::Storage::abi::IResultInfo*>(impl::ResultInfo::GetSuccessResult().get()));
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE) << "a weak reference is held";
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
    {
        com_ptr<pabi::IWeakReference> weak = weakOf(impl::ResultInfo::GetSuccessResult()->Data().get());
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE);
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
    {
        auto success = impl::ResultInfo::GetSuccessResult();
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE) << "a strong reference still counts after the weak block was made";
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
}

// The objects of a read row count in the module through their row block, not one by one; a
// weak reference to one of them may outlive the row, and counts by itself.
TEST(Module, AWeakReferenceToAReadRowsValueKeepsTheModuleAfterTheRowIsGone) {
    ASSERT_EQ(DllCanUnloadNow(), pabi::S_OK);
    com_ptr<pabi::IWeakReference> weak;
    {
        // Declared before the value, so it is destroyed after it; the block drawn from this memory
        // has gone by then.
        impl::RowMemory::Reserve memory;
        com_ptr<impl::PersistentValue> value;
        {
            // The maker ends with the inner braces while the value lives on, so from there the
            // value alone keeps the block.
            impl::RowBlockMaker block(1, 0, 1, memory);
            value = com_ptr<impl::PersistentValue>::attach(block.PlaceValue(0));
        }
        EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE) << "the row's block counts";
        com_ptr<pabi::IWeakReferenceSource> source;
        ASSERT_EQ(value->QueryInterface(pabi::IID_IWeakReferenceSource, source.put_void()), pabi::S_OK);
        ASSERT_EQ(source->GetWeakReference(weak.put()), pabi::S_OK);
        // The source pointer is a strong reference to the same value. If it were kept, clearing
        // value below would not destroy the object.
        source = nullptr;
        value = nullptr;  // the last object of the block: the block goes
    }
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_FALSE) << "the weak reference is still alive";
    com_ptr<pabi::IInspectable> resolved;
    // Resolving a weak reference whose object is gone is not an error: the call succeeds and hands
    // back null. Both the code and the pointer have to be checked.
    EXPECT_EQ(weak->Resolve(pabi::IID_IInspectable, resolved.put()), pabi::S_OK);
    EXPECT_FALSE(resolved);
    weak = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), pabi::S_OK);
}

// The pointers are only compared, not used. The module keeps the shared object after the
// temporaries are released, so its address cannot be reused by a second one, and the joins make
// both writes visible to this thread.
TEST(SuccessResult, IsOneObjectEvenWhenFirstAskedFromTwoThreads) {
    impl::ResultInfo* seen[2] = {};
    std::thread a([&] { seen[0] = impl::ResultInfo::GetSuccessResult().get(); });
    std::thread b([&] { seen[1] = impl::ResultInfo::GetSuccessResult().get(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], impl::ResultInfo::GetSuccessResult().get());
}

TEST(SuccessResult, HasTheDefaultsAndRefusesChanges) {
    ResultInfo success = ResultInfo::FromAbi(impl::ResultInfo::GetSuccessResult().get());
    EXPECT_EQ(success.ErrorCode(), 0);
    EXPECT_FALSE(success.HasError());
    EXPECT_TRUE(success.ErrorSource().empty());
    EXPECT_TRUE(success.ErrorMessage().empty());
    EXPECT_FALSE(success.TableNotFound());
    EXPECT_EQ(success.Data().Size(), 0u);

    // Every caller without an error shares this one object, so a setter that worked would change
    // what all of them see. Each is refused with E_ILLEGAL_METHOD_CALL, including one that would
    // replace the vector with null.
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.ErrorCode(1));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.ErrorSource(String(u"x")));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.ErrorMessage(String(u"x")));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.TableNotFound(true));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.Data(nullptr));
    // The vector is shared like the result that owns it, so it must refuse changes too. Rereading
    // the code and the size below shows that the refused calls left nothing changed.
    auto data = success.Data();
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, data.Append(nullptr));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, data.InsertAt(0, nullptr));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, data.Clear());
    EXPECT_EQ(success.ErrorCode(), 0);
    EXPECT_EQ(success.Data().Size(), 0u);
}

TEST(ErrorResult, TableNotFoundNeedsCodeOneAndTheExactPrefix) {
    struct Case {
        int32_t code;
        const char16_t* message;
        bool tableNotFound;
    };
    // Both conditions must hold. Code 5 with the right text gives false, and so does code 1 when
    // the text differs in letter case, lacks the colon or starts with a space. The prefix alone,
    // with no table name after it, is enough.
    const Case cases[] = {
        {1, u"no such table: Person", true},
        {1, u"no such table:", true},
        {5, u"no such table: Person", false},
        {19, u"no such table: Person", false},
        {1, u"No such table: Person", false},
        {1, u"no such Table: Person", false},
        {1, u"no such table Person", false},
        {1, u" no such table: Person", false},
        {1, nullptr, false},
        {1, u"", false},
    };
    for (const Case& c : cases) {
        auto result = com_ptr<impl::ResultInfo>::attach(new impl::ResultInfo(c.code, u"Database::ReadData", c.message));
        EXPECT_EQ(result->TableNotFound(), c.tableNotFound) << c.code << " " << (c.message ? String(c.message).ToUtf8() : "(null)");
        // A null message and an empty one both read back as empty text.
        EXPECT_EQ(result->ErrorMessage().empty(), !c.message || !*c.message);
    }
}

TEST(ErrorResult, TextsAreCutAtTheirFirstNul) {
    // The array goes on past the embedded NUL, but the constructor is given only a pointer, so the
    // text ends after the 18 characters of Database::ReadData.
    const char16_t source[] = u"Database::ReadData\0tail";
    auto result = com_ptr<impl::ResultInfo>::attach(new impl::ResultInfo(21, source, nullptr));
    EXPECT_EQ(result->ErrorSource(), u"Database::ReadData");
    EXPECT_TRUE(result->ErrorMessage().empty());
    EXPECT_TRUE(result->HasError());
    EXPECT_NE(result->Data().get(), impl::ResultInfo::GetSuccessResult()->Data().get());  // a vector of its own
}

TEST(ErrorResult, ClearingTheCodeOnlyClearsHasError) {
    ResultInfo result = ResultInfo::FromAbi(com_ptr<impl::ResultInfo>::attach(new impl::ResultInfo(1, u"s", u"no such table: T")).get());
    result.ErrorCode(0);
    EXPECT_FALSE(result.HasError());
    EXPECT_EQ(result.ErrorSource(), u"s");
    EXPECT_EQ(result.ErrorMessage(), u"no such table: T");
    // The flag is not worked out again from the present code: it still holds although the code is
    // now 0.
    EXPECT_TRUE(result.TableNotFound());
}

TEST(Boundary, NullsTheOutSlotAndReturnsTheThrownCodeWithItsMessage) {
    // Starts at 7 so that the 0 found after the failure must have been written by Invoke.
    int32_t out = 7;
    pabi::HRESULT hr = impl::Invoke(impl::NoCheck(), &out,
                                    [&]() -> int32_t { Platform::ThrowHResult(pabi::E_BOUNDS, String(u"position out of range")); });
    EXPECT_EQ(hr, pabi::E_BOUNDS);
    EXPECT_EQ(out, 0);
    // Taking the error information passes ownership of the string to the caller, which is why it
    // is attached and not copied.
    EXPECT_EQ(String::Attach(pabi::PlatformTakeErrorInfo(pabi::E_BOUNDS)), u"position out of range");
    EXPECT_EQ(impl::Invoke(impl::NoCheck(), &out, [] { return int32_t{3}; }), pabi::S_OK);
    EXPECT_EQ(out, 3);
    // Without a slot to write to, the call reports E_POINTER even though the work itself would
    // succeed.
    EXPECT_EQ(impl::Invoke(impl::NoCheck(), static_cast<int32_t*>(nullptr), [] { return int32_t{3}; }), pabi::E_POINTER);
}

// The policy of asynchronous work: the operation ends with the work's code instead of the
// process ending, with the exception's message for the operation to keep; memory exhaustion is
// E_OUTOFMEMORY under every policy.
TEST(Boundary, AsyncWorkEndsWithItsCodeAndAnyOtherExceptionAsEFail) {
    using Platform::impl::ExceptionPolicy;
    struct Case {
        const char* what;
        ExceptionPolicy policy;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*thrower)();
        pabi::HRESULT expected;
        const char16_t* message;  // the error information left for the caller, if any is checked
    } cases[] = {
        {"HResultError", ExceptionPolicy::AsyncWork, [] { Platform::ThrowHResult(pabi::E_BOUNDS, String(u"late")); }, pabi::E_BOUNDS,
         u"late"},
        {"bad_alloc", ExceptionPolicy::AsyncWork, [] { throw std::bad_alloc(); }, pabi::E_OUTOFMEMORY, nullptr},
        {"std::exception", ExceptionPolicy::AsyncWork, [] { throw std::runtime_error("not an HRESULT"); }, pabi::E_FAIL, u"not an HRESULT"},
        {"not an exception class", ExceptionPolicy::AsyncWork, [] { throw 42; }, pabi::E_FAIL, nullptr},
        {"bad_alloc at a binary method", ExceptionPolicy::FailFast, [] { throw std::bad_alloc(); }, pabi::E_OUTOFMEMORY, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t out = 7;
        EXPECT_EQ(impl::Invoke(c.policy, impl::NoCheck(), &out,
                               [&]() -> int32_t {
                                   c.thrower();
                                   // Not reached in these cases, since each thrower throws. It
                                   // gives the lambda its value, and being 1 it would show up in
                                   // the check for 0.
                                   return 1;
                               }),
                  c.expected);
        EXPECT_EQ(out, 0) << "the out slot stays null";
        if (c.message) {
            EXPECT_EQ(String::Attach(pabi::PlatformTakeErrorInfo(c.expected)), c.message);
        }
    }
}

TEST(BoundaryDeathTest, AnyOtherExceptionStopsTheProcess) {
    // The threadsafe style runs the test program again for the child process instead of continuing
    // from a bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No policy is passed, and an exception that is neither an HResultError nor memory exhaustion
    // then ends the process. The text is matched against what the child writes to stderr.
    EXPECT_DEATH(impl::Invoke(impl::NoCheck(), [] { throw std::runtime_error("not an HRESULT"); }), "fail fast");
}
