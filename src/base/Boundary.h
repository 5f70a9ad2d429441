// The public boundary: every binary method of the component, and every piece of work it hands
// to the platform, runs its body through Invoke; no other code turns an exception into an
// HRESULT.
//
// It nulls the caller's out slot, refuses a closed object (for classes that can be closed),
// runs the body, and converts what comes out of it through the platform's one conversion: the
// body's value is written to the out slot; an HResultError becomes its code, with its message
// left in the thread's error information for the caller; exhausted memory becomes
// E_OUTOFMEMORY. Any other exception is handled by the policy of the place, given as Invoke's
// first argument:
//  - kBinaryMethod: a fault in the component, which stops the process through the platform's
//    fail-fast report, since unwinding further would cross a binary interface;
//  - kAsyncWork: the work of an operation ends with E_FAIL (the exception's text as its
//    message), and the operation with it; the caller learns of the failure through the
//    operation instead of losing the process.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

namespace boundary {

using Platform::abi::HRESULT;

// What an exception other than HResultError and bad_alloc becomes.
enum class ForeignException { FailFast, Fail };

template <class T> struct IsComPtr : std::false_type {};
template <class I> struct IsComPtr<Platform::com_ptr<I>> : std::true_type {};

inline void Store(Platform::abi::HSTRING* out, Platform::String value) noexcept { *out = value.detach(); }
template <class I, class J> void Store(I** out, Platform::com_ptr<J> value) noexcept { *out = value.detach(); }
// clang-format off
template <class T>
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
void Store(T* out, T value) noexcept {
    *out = value;
}
// clang-format on

template <class T> void Clear(T* out) noexcept { *out = T{}; }

// The platform's conversion, with one difference under either policy: exhausted memory stays
// E_OUTOFMEMORY, also for the work of an operation.
inline HRESULT Translate(ForeignException foreign) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Platform::abi::E_OUTOFMEMORY;
    } catch (...) {
        return Platform::impl::TranslateException(foreign == ForeignException::FailFast ? Platform::impl::ExceptionPolicy::FailFast
                                                                                        : Platform::impl::ExceptionPolicy::Fail);
    }
}

template <class Self> void RefuseIfClosed(Self* self) {
    if constexpr (requires { self->ThrowIfClosed(); }) self->ThrowIfClosed();
}

}  // namespace boundary

// The policy of a place on the boundary.
struct BoundaryPolicy {
    boundary::ForeignException foreign;
};
inline constexpr BoundaryPolicy kBinaryMethod{boundary::ForeignException::FailFast};
inline constexpr BoundaryPolicy kAsyncWork{boundary::ForeignException::Fail};

// A body with no result.
template <class Self, class Body> boundary::HRESULT Invoke(BoundaryPolicy policy, Self* self, Body&& body) noexcept {
    try {
        boundary::RefuseIfClosed(self);
        body();
        return Platform::abi::S_OK;
    } catch (...) {
        return boundary::Translate(policy.foreign);
    }
}

// A body whose result goes to *out.
template <class Self, class Out, class Body> boundary::HRESULT Invoke(BoundaryPolicy policy, Self* self, Out* out, Body&& body) noexcept {
    if (!out) return Platform::abi::E_POINTER;
    boundary::Clear(out);
    try {
        boundary::RefuseIfClosed(self);
        boundary::Store(out, body());
        return Platform::abi::S_OK;
    } catch (...) {
        return boundary::Translate(policy.foreign);
    }
}

// A binary method, the place most code is: the same, under kBinaryMethod.
template <class Self, class Body> boundary::HRESULT Invoke(Self* self, Body&& body) noexcept {
    return Invoke(kBinaryMethod, self, std::forward<Body>(body));
}
template <class Self, class Out, class Body> boundary::HRESULT Invoke(Self* self, Out* out, Body&& body) noexcept {
    return Invoke(kBinaryMethod, self, out, std::forward<Body>(body));
}

// Factory members and Close: no closed check.
struct Unchecked {};
inline Unchecked* NoCheck() noexcept { return nullptr; }

}  // namespace MorvaneData::Storage::impl
