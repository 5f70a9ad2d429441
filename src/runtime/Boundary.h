// The public boundary: every binary method of the component runs its body through Invoke.
//
// It nulls the caller's out slot, refuses a closed object (for classes that can be closed),
// runs the body, and converts what comes out of it: the body's value is written to the out
// slot; an HResultError becomes its code, with its message left in the thread's error
// information for the caller; exhausted memory becomes E_OUTOFMEMORY; any other exception is a
// fault in the component and stops the process through the platform's fail-fast report, since
// unwinding further would cross a binary interface.
#pragma once

#include <new>
#include <type_traits>

#include "Platform/Error.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

namespace boundary {

using Platform::abi::HRESULT;

template <class T> struct IsComPtr : std::false_type {};
template <class I> struct IsComPtr<Platform::com_ptr<I>> : std::true_type {};

inline void Store(Platform::abi::HSTRING* out, Platform::String value) noexcept { *out = value.detach(); }
template <class I, class J> void Store(I** out, Platform::com_ptr<J> value) noexcept { *out = value.detach(); }
template <class T>
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
void Store(T* out, T value) noexcept {
    *out = value;
}

template <class T> void Clear(T* out) noexcept { *out = T{}; }

inline HRESULT Translate() noexcept {
    try {
        throw;
    } catch (const Platform::HResultError& error) {
        Platform::abi::PlatformSetErrorInfo(error.code(), error.message().get());
        return error.code();
    } catch (const std::bad_alloc&) {
        return Platform::abi::E_OUTOFMEMORY;
    } catch (const std::exception& error) {
        Platform::abi::PlatformFailFast(Platform::abi::E_FAIL, error.what());
    } catch (...) {
        Platform::abi::PlatformFailFast(Platform::abi::E_FAIL, "unknown exception at the component boundary");
    }
}

template <class Self> void RefuseIfClosed(Self* self) {
    if constexpr (requires { self->ThrowIfClosed(); }) self->ThrowIfClosed();
}

}  // namespace boundary

// A member with no result.
template <class Self, class Body> boundary::HRESULT Invoke(Self* self, Body&& body) noexcept {
    try {
        boundary::RefuseIfClosed(self);
        body();
        return Platform::abi::S_OK;
    } catch (...) {
        return boundary::Translate();
    }
}

// A member whose result goes to *out.
template <class Self, class Out, class Body> boundary::HRESULT Invoke(Self* self, Out* out, Body&& body) noexcept {
    if (!out) return Platform::abi::E_POINTER;
    boundary::Clear(out);
    try {
        boundary::RefuseIfClosed(self);
        boundary::Store(out, body());
        return Platform::abi::S_OK;
    } catch (...) {
        return boundary::Translate();
    }
}

// Factory members and Close: no closed check.
struct Unchecked {};
inline Unchecked* NoCheck() noexcept { return nullptr; }

}  // namespace MorvaneData::Storage::impl
