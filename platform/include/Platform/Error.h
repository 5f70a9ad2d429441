// HResultError: the exception that carries a failure code (HRESULT) and its message. A failed
// binary call becomes one through CheckHResult, which picks up the message the callee left in
// the thread's error information.
#pragma once

#include <exception>
#include <string>

#include "Platform/String.h"

namespace Platform {

class HResultError : public std::exception {
public:
    explicit HResultError(abi::HRESULT code, String message = {}) noexcept : m_code(code), m_message(std::move(message)) {}

    abi::HRESULT code() const noexcept { return m_code; }
    const String& message() const noexcept { return m_message; }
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

[[noreturn]] inline void ThrowHResult(abi::HRESULT code, String message) { throw HResultError(code, std::move(message)); }
inline void ThrowHResult(abi::HRESULT code) { throw HResultError(code); }

// Throws for a failed code, with the message the callee recorded for this thread.
inline void CheckHResult(abi::HRESULT hr) {
    if (abi::Succeeded(hr)) return;
    throw HResultError(hr, String::Attach(abi::PlatformTakeErrorInfo(hr)));
}

template <class T> T* CheckPointer(T* pointer) {
    if (!pointer) ThrowHResult(abi::E_POINTER);
    return pointer;
}

}  // namespace Platform
