// How an exception becomes a failure code at a binary interface, under each policy, and what
// message the caller then finds in the thread's error information.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "Platform/Platform.h"

namespace {

using Platform::String;
using Platform::impl::ExceptionPolicy;
namespace abi = Platform::abi;

// TranslateException receives only the policy, so it has to be called inside the handler, where
// the exception is still current. S_OK comes back only if the thrower returns normally.
abi::HRESULT Converted(ExceptionPolicy policy, const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return Platform::impl::TranslateException(policy);
    }
    return abi::S_OK;
}

// The message recorded for code on this thread (taking it clears it).
String MessageFor(abi::HRESULT code) { return String::Attach(abi::PlatformTakeErrorInfo(code)); }

void ThrowHResultError() { throw Platform::HResultError(abi::E_BOUNDS, String(u"past the end")); }
void ThrowBadAlloc() { throw std::bad_alloc(); }
void ThrowForeign() { throw std::runtime_error("a foreign failure"); }

TEST(ExceptionPolicy, ConvertsEachKindOfExceptionAsItsPolicySays) {
    struct Case {
        ExceptionPolicy policy;
        void (*thrower)();
        abi::HRESULT code;
        const char16_t* message;  // null: none recorded
    };
    // Memory exhaustion shows the difference: Fail treats it like any other standard exception and
    // records its what() text, while FailFast and AsyncWork give E_OUTOFMEMORY without a message.
    // OutOfMemory turns even an HResultError into that code and drops its text. FailFast with a
    // foreign exception is absent because it would end the test process.
    const Case cases[] = {
        {ExceptionPolicy::FailFast, ThrowHResultError, abi::E_BOUNDS, u"past the end"},
        {ExceptionPolicy::FailFast, ThrowBadAlloc, abi::E_OUTOFMEMORY, nullptr},
        {ExceptionPolicy::Fail, ThrowHResultError, abi::E_BOUNDS, u"past the end"},
        {ExceptionPolicy::Fail, ThrowBadAlloc, abi::E_FAIL, u"std::bad_alloc"},
        {ExceptionPolicy::Fail, ThrowForeign, abi::E_FAIL, u"a foreign failure"},
        {ExceptionPolicy::AsyncWork, ThrowHResultError, abi::E_BOUNDS, u"past the end"},
        {ExceptionPolicy::AsyncWork, ThrowBadAlloc, abi::E_OUTOFMEMORY, nullptr},
        {ExceptionPolicy::AsyncWork, ThrowForeign, abi::E_FAIL, u"a foreign failure"},
        {ExceptionPolicy::OutOfMemory, ThrowHResultError, abi::E_OUTOFMEMORY, nullptr},
        {ExceptionPolicy::OutOfMemory, ThrowBadAlloc, abi::E_OUTOFMEMORY, nullptr},
        {ExceptionPolicy::OutOfMemory, ThrowForeign, abi::E_OUTOFMEMORY, nullptr},
    };
    for (const Case& c : cases) {
        // The record belongs to the thread and outlives each case, so a leftover message could
        // otherwise be taken for this one's.
        MessageFor(abi::S_OK);  // start with no message recorded
        SCOPED_TRACE(static_cast<int>(c.policy));
        EXPECT_EQ(Converted(c.policy, c.thrower), c.code);
        // A null message in the table is compared as empty text, so these cases also prove that
        // nothing was recorded.
        EXPECT_EQ(MessageFor(c.code), String(c.message ? c.message : u""));
    }
}

TEST(ExceptionPolicy, AnUnknownExceptionUnderFailIsAFailureWithoutAMessage) {
    // An int has no what(), so there is no text to pass on and only the code remains.
    EXPECT_EQ(Converted(ExceptionPolicy::Fail, [] { throw 42; }), abi::E_FAIL);
    EXPECT_EQ(MessageFor(abi::E_FAIL), String());
}

TEST(ExceptionPolicyDeathTest, AForeignExceptionAtABinaryMethodStopsTheProcess) {
    // The exception's own text must reach stderr before the process ends, because the pattern is
    // matched against it.
    EXPECT_DEATH(Converted(ExceptionPolicy::FailFast, ThrowForeign), "a foreign failure");
}

TEST(CallbackResult, AFailingCallbackGivesItsCodeAndLeavesItsMessage) {
    EXPECT_EQ(Platform::impl::CallbackResult([] {}), abi::S_OK);
    EXPECT_EQ(Platform::impl::CallbackResult(ThrowHResultError), abi::E_BOUNDS);
    EXPECT_EQ(MessageFor(abi::E_BOUNDS), String(u"past the end"));
    // A foreign exception from a callback becomes E_FAIL with its text, as under the Fail policy,
    // and does not stop the process.
    EXPECT_EQ(Platform::impl::CallbackResult(ThrowForeign), abi::E_FAIL);
    EXPECT_EQ(MessageFor(abi::E_FAIL), String(u"a foreign failure"));
}

}  // namespace
