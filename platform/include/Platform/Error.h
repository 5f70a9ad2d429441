// HResultError: the exception that carries a failure code (HRESULT) and its message. A failed
// binary call becomes one through CheckHResult, which picks up the message the callee left in
// the thread's error information.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "Platform/String.h"

namespace Platform {

namespace detail {
// What a failure code means, for an error whose callee gave no message of its own: every
// exception then says what went wrong, if only in general terms.
inline const char16_t* DescriptionOf(abi::HRESULT code) noexcept {
    switch (code) {
    case abi::E_BOUNDS: return u"a position is out of range";
    case abi::E_NOINTERFACE: return u"the object is not of the kind or interface asked for";
    case abi::E_POINTER: return u"a null handle or pointer was given where an object is needed";
    case abi::E_INVALIDARG: return u"an argument is not valid";
    case abi::E_OUTOFMEMORY: return u"not enough memory";
    case abi::E_NOTIMPL: return u"the call is not implemented by this object";
    case abi::E_FAIL: return u"the call failed";
    case abi::E_ILLEGAL_METHOD_CALL: return u"the call is not allowed in the object's present state";
    case abi::E_ILLEGAL_STATE_CHANGE: return u"the object cannot change to that state now";
    case abi::E_ILLEGAL_DELEGATE_ASSIGNMENT: return u"the handler is already set";
    case abi::RO_E_CLOSED: return u"the object has been closed";
    case abi::APPMODEL_ERROR_NO_PACKAGE: return u"no application is named: call Platform::ApplicationData::Initialize first";
    case abi::REGDB_E_CLASSNOTREG: return u"no module serves the runtime class";
    default: return u"the call failed with this code";
    }
}
}  // namespace detail

/// The exception every failed platform or component call becomes: a failure code (HRESULT)
/// and a message saying what was wrong — the callee's own, or else what the code means.
class HResultError : public std::exception {
public:
    /// An error with code and a message; without one, the message says what the code means.
    explicit HResultError(abi::HRESULT code, String message = {}) noexcept : m_code(code), m_message(std::move(message)) {
        if (m_message.empty()) {
            try {
                m_message = String(detail::DescriptionOf(code));
            } catch (...) {
                // Out of memory: what() still gives the code.
            }
        }
    }

    /// The failure code, e.g. E_BOUNDS (0x8000000B) or RO_E_CLOSED (0x80000013).
    abi::HRESULT code() const noexcept { return m_code; }
    /// The message: what was wrong.
    const String& message() const noexcept { return m_message; }
    /// The message in UTF-8, followed by the code: "... (HRESULT 0x8000000B)".
    const char* what() const noexcept override {
        try {
            if (m_what.empty()) m_what = m_message.empty() ? CodeText() : m_message.ToUtf8() + " (" + CodeText() + ")";
        } catch (...) {
            return "HResultError";
        }
        return m_what.c_str();
    }

private:
    std::string CodeText() const {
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

namespace detail {
// Declared in String.h, whose strict UTF-8 conversions throw it.
[[noreturn]] inline void ThrowInvalidUtf8(size_t offset) {
    ThrowHResult(abi::E_INVALIDARG, String::FromUtf8("invalid UTF-8 at byte " + std::to_string(offset)));
}
}  // namespace detail

/// Throws HResultError for a failed code, with the message the callee recorded for this thread.
inline void CheckHResult(abi::HRESULT hr) {
    if (abi::Succeeded(hr)) return;
    throw HResultError(hr, String::Attach(abi::PlatformTakeErrorInfo(hr)));
}

/// Returns pointer, or throws HResultError(E_POINTER) for null.
template <class T> T* CheckPointer(T* pointer) {
    if (!pointer) ThrowHResult(abi::E_POINTER, String(u"a member was called on a null handle: it refers to no object"));
    return pointer;
}

namespace impl {
// Records a foreign exception's UTF-8 text for code; the code alone when the text cannot be made.
inline void RecordMessage(abi::HRESULT code, const char* utf8) noexcept {
    try {
        abi::PlatformSetErrorInfo(code, String::FromUtf8(utf8 ? utf8 : "").get());
    } catch (...) {
        abi::PlatformSetErrorInfo(code, nullptr);
    }
}

// What an exception that reaches a binary interface becomes. Nothing may unwind across one, so
// every boundary of the platform and of the component converts through TranslateException,
// naming its policy; an HResultError keeps its code under each but OutOfMemory.
enum class ExceptionPolicy {
    // Binary methods: an HResultError is its code, with its message left in the thread's error
    // information; exhausted memory is E_OUTOFMEMORY; anything else is a fault and stops the
    // process, since unwinding further would cross the interface.
    FailFast,
    // Application callbacks (handlers): an HResultError is its code, anything else E_FAIL; the
    // message goes to the thread's error information either way.
    Fail,
    // The work of an asynchronous operation: as Fail, except that exhausted memory stays
    // E_OUTOFMEMORY; the operation ends with the code instead of the process ending.
    AsyncWork,
    // Functions whose bodies can fail only for want of memory: whatever is thrown is
    // E_OUTOFMEMORY, and no message is recorded.
    OutOfMemory,
};

// Converts the exception being handled by policy. Called only from inside a catch block.
inline abi::HRESULT TranslateException(ExceptionPolicy policy) noexcept {
    try {
        throw;
    } catch (const HResultError& error) {
        if (policy == ExceptionPolicy::OutOfMemory) return abi::E_OUTOFMEMORY;
        abi::PlatformSetErrorInfo(error.code(), error.message().get());
        return error.code();
    } catch (const std::bad_alloc& error) {
        if (policy != ExceptionPolicy::Fail) return abi::E_OUTOFMEMORY;
        RecordMessage(abi::E_FAIL, error.what());
        return abi::E_FAIL;
    } catch (const std::exception& error) {
        if (policy == ExceptionPolicy::OutOfMemory) return abi::E_OUTOFMEMORY;
        if (policy == ExceptionPolicy::FailFast) abi::PlatformFailFast(abi::E_FAIL, error.what());
        RecordMessage(abi::E_FAIL, error.what());
        return abi::E_FAIL;
    } catch (...) {
        if (policy == ExceptionPolicy::OutOfMemory) return abi::E_OUTOFMEMORY;
        if (policy == ExceptionPolicy::FailFast) abi::PlatformFailFast(abi::E_FAIL, "unknown exception at a binary interface");
        abi::PlatformSetErrorInfo(abi::E_FAIL, nullptr);
        return abi::E_FAIL;
    }
}

// Runs an application callback behind a binary interface: nothing unwinds across it, and its
// failure reaches the caller as a code with the callback's message (ExceptionPolicy::Fail).
template <class F> abi::HRESULT CallbackResult(F&& callback) noexcept {
    try {
        callback();
        return abi::S_OK;
    } catch (...) {
        return TranslateException(ExceptionPolicy::Fail);
    }
}
}  // namespace impl

}  // namespace Platform
