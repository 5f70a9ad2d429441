// HResultError: the exception that carries a failure code (HRESULT) and its message. A failed
// binary call becomes one through CheckHResult, which picks up the message the callee left in
// the thread's error information.
#pragma once

#include <exception>
#include <string>

#include "Platform/String.h"

namespace Platform {

/// The exception every failed platform or component call becomes: a failure code (HRESULT)
/// and the message the callee gave, if any.
class HResultError : public std::exception {
public:
    /// An error with code and an optional message.
    explicit HResultError(abi::HRESULT code, String message = {}) noexcept : m_code(code), m_message(std::move(message)) {}

    /// The failure code, e.g. E_BOUNDS (0x8000000B) or RO_E_CLOSED (0x80000013).
    abi::HRESULT code() const noexcept { return m_code; }
    /// The message, empty when the callee gave none.
    const String& message() const noexcept { return m_message; }
    /// The message in UTF-8, or "HRESULT 0x…" when there is none.
    const char* what() const noexcept override {
        try {
            if (m_what.empty()) m_what = m_message.empty() ? DefaultText() : m_message.ToUtf8();
        } catch (...) {
            return "HResultError";
        }
        return m_what.c_str();
    }

private:
    std::string DefaultText() const {
        static const char digits[] = "0123456789ABCDEF";
        std::string text = "HRESULT 0x";
        for (int shift = 28; shift >= 0; shift -= 4) text += digits[(static_cast<uint32_t>(m_code) >> shift) & 0xF];
        return text;
    }

    abi::HRESULT m_code;
    String m_message;
    mutable std::string m_what;
};

/// Throws HResultError(code, message).
[[noreturn]] inline void ThrowHResult(abi::HRESULT code, String message) { throw HResultError(code, std::move(message)); }
/// Throws HResultError(code).
inline void ThrowHResult(abi::HRESULT code) { throw HResultError(code); }

/// Throws HResultError for a failed code, with the message the callee recorded for this thread.
inline void CheckHResult(abi::HRESULT hr) {
    if (abi::Succeeded(hr)) return;
    throw HResultError(hr, String::Attach(abi::PlatformTakeErrorInfo(hr)));
}

/// Returns pointer, or throws HResultError(E_POINTER) for null.
template <class T> T* CheckPointer(T* pointer) {
    if (!pointer) ThrowHResult(abi::E_POINTER);
    return pointer;
}

namespace impl {
// Runs an application callback behind a binary interface: an HResultError becomes its code,
// any other exception E_FAIL, so that nothing unwinds across the interface.
template <class F> abi::HRESULT CallbackResult(F&& callback) noexcept {
    try {
        callback();
        return abi::S_OK;
    } catch (const HResultError& error) {
        return error.code();
    } catch (...) {
        return abi::E_FAIL;
    }
}
}  // namespace impl

}  // namespace Platform
