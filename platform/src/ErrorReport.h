// Failing with a reason: a binary call that fails records a message for its code in the
// thread's error information, which the caller's exception then carries. The message is
// composed only on the failing path.
#pragma once

#include <string>
#include <string_view>

#include "Platform/String.h"

namespace Platform::abi {

// Records message (UTF-8) for code on this thread and returns code. When even the message
// cannot be made, the code is returned alone: it still says what failed.
inline HRESULT Report(HRESULT code, std::string_view message) noexcept {
    try {
        String text = String::FromUtf8(message);
        PlatformSetErrorInfo(code, text.get());
    } catch (...) {
        PlatformSetErrorInfo(code, nullptr);
    }
    return code;
}

// E_BOUNDS for a position past the end, naming the position and the size.
inline HRESULT ReportOutOfRange(uint64_t index, uint64_t size) noexcept {
    try {
        return Report(E_BOUNDS, "position " + std::to_string(index) + " is out of range for a vector of size " + std::to_string(size));
    } catch (...) {
        return E_BOUNDS;
    }
}

// The UTF-8 form of a string handle, for a message.
inline std::string Utf8Of(HSTRING text) { return String::Copy(text).ToUtf8(); }

}  // namespace Platform::abi
