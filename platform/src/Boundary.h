// The platform's side of the binary boundary: every exported function and object method that
// hands out a result runs its body through Invoke.
//
// Invoke refuses a null out slot with E_POINTER, nulls the slot (so that a failing call hands
// out nothing), runs the body, which returns the call's HRESULT, and converts an exception that
// escapes it by the policy the caller names (impl::ExceptionPolicy in Platform/Error.h): the
// one conversion the component's boundary and the application's callbacks use too.
#pragma once

#include "Platform/Error.h"

namespace Platform::abi {

using impl::ExceptionPolicy;

// The body's HRESULT, or the exception that escapes it converted by policy.
template <class Body> HRESULT RunConverting(ExceptionPolicy policy, Body& body) noexcept {
    try {
        return body();
    } catch (...) {
        return impl::TranslateException(policy);
    }
}

// A call without an out slot.
template <class Body> HRESULT Invoke(ExceptionPolicy policy, Body&& body) noexcept { return RunConverting(policy, body); }

// A call whose result goes to *out.
template <class Out, class Body> HRESULT Invoke(ExceptionPolicy policy, Out* out, Body&& body) noexcept {
    if (!out) return E_POINTER;
    *out = Out{};
    return RunConverting(policy, body);
}

// A call with two out slots, both refused when null and nulled before the body runs.
template <class First, class Second, class Body>
HRESULT Invoke(ExceptionPolicy policy, First* first, Second* second, Body&& body) noexcept {
    if (!first || !second) return E_POINTER;
    *first = First{};
    *second = Second{};
    return RunConverting(policy, body);
}

}  // namespace Platform::abi
