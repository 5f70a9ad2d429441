// The public boundary: every binary method of the component, and every piece of work it hands
// to the platform, runs its body through Invoke; no other code turns an exception into an
// HRESULT.
//
// It nulls the caller's out slot, refuses a closed object (for classes that can be closed),
// runs the body, and converts what comes out of it through the platform's one conversion: the
// body's value is written to the out slot; an HResultError becomes its code, with its message
// left in the thread's error information for the caller; exhausted memory becomes
// E_OUTOFMEMORY. Any other exception is handled by the policy of the place (the platform's
// ExceptionPolicy), given as Invoke's first argument:
//  - FailFast, for binary methods: a fault in the component, which stops the process through
//    the platform's fail-fast report, since unwinding further would cross a binary interface;
//  - AsyncWork: the work of an operation ends with E_FAIL (the exception's text as its
//    message), and the operation with it; the caller learns of the failure through the
//    operation instead of losing the process.
#pragma once

#include <type_traits>
#include <utility>

#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

using Platform::impl::ExceptionPolicy;

inline void StoreOut(Platform::abi::HSTRING* out, Platform::String value) noexcept { *out = value.detach(); }
template <class I, class J> void StoreOut(I** out, Platform::com_ptr<J> value) noexcept { *out = value.detach(); }
// clang-format off
template <class T>
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
void StoreOut(T* out, T value) noexcept {
    *out = value;
}
// clang-format on

template <class Self> void RefuseIfClosed(Self* self) {
    if constexpr (requires { self->ThrowIfClosed(); }) self->ThrowIfClosed();
}

// A body with no result.
template <class Self, class Body> Platform::abi::HRESULT Invoke(ExceptionPolicy policy, Self* self, Body&& body) noexcept {
    try {
        RefuseIfClosed(self);
        body();
        return Platform::abi::S_OK;
    } catch (...) {
        return Platform::impl::TranslateException(policy);
    }
}

// A body whose result goes to *out.
template <class Self, class Out, class Body>
Platform::abi::HRESULT Invoke(ExceptionPolicy policy, Self* self, Out* out, Body&& body) noexcept {
    if (!out) return Platform::abi::E_POINTER;
    *out = Out{};
    try {
        RefuseIfClosed(self);
        StoreOut(out, body());
        return Platform::abi::S_OK;
    } catch (...) {
        return Platform::impl::TranslateException(policy);
    }
}

// A binary method, the place most code is: the same, under FailFast.
template <class Self, class Body> Platform::abi::HRESULT Invoke(Self* self, Body&& body) noexcept {
    return Invoke(ExceptionPolicy::FailFast, self, std::forward<Body>(body));
}
template <class Self, class Out, class Body> Platform::abi::HRESULT Invoke(Self* self, Out* out, Body&& body) noexcept {
    return Invoke(ExceptionPolicy::FailFast, self, out, std::forward<Body>(body));
}

// Factory members and Close: no closed check.
struct Unchecked {};
inline Unchecked* NoCheck() noexcept { return nullptr; }

}  // namespace MorvaneData::Storage::impl
