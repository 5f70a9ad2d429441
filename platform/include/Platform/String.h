// Platform::String: an immutable UTF-16 text held by a string handle. The null handle is the
// empty string; embedded NUL characters are kept. == compares ordinally.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/abi.h"

namespace Platform {

[[noreturn]] inline void ThrowHResult(abi::HRESULT code);  // defined in Error.h, included below

class String {
public:
    String() noexcept = default;
    String(std::nullptr_t) noexcept {}
    String(const char16_t* text) : String(text ? std::u16string_view(text) : std::u16string_view()) {}
    String(std::u16string_view text) {
        if (!text.empty()) Check(abi::WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), &m_handle));
    }
    String(const std::u16string& text) : String(std::u16string_view(text)) {}
    String(const String& other) {
        if (other.m_handle) Check(abi::WindowsDuplicateString(other.m_handle, &m_handle));
    }
    String(String&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    ~String() { abi::WindowsDeleteString(m_handle); }

    String& operator=(const String& other) {
        if (this != &other) {
            String copy(other);
            std::swap(m_handle, copy.m_handle);
        }
        return *this;
    }
    String& operator=(String&& other) noexcept {
        std::swap(m_handle, other.m_handle);
        return *this;
    }

    // Takes ownership of a handle; duplicates one without taking it.
    static String Attach(abi::HSTRING handle) noexcept {
        String s;
        s.m_handle = handle;
        return s;
    }
    static String Copy(abi::HSTRING handle) {
        String s;
        if (handle) Check(abi::WindowsDuplicateString(handle, &s.m_handle));
        return s;
    }

    abi::HSTRING get() const noexcept { return m_handle; }
    abi::HSTRING detach() noexcept { return std::exchange(m_handle, nullptr); }
    abi::HSTRING* put() noexcept {
        abi::WindowsDeleteString(std::exchange(m_handle, nullptr));
        return &m_handle;
    }

    // The text; data() is always NUL-terminated.
    const char16_t* data() const noexcept { return abi::WindowsGetStringRawBuffer(m_handle, nullptr); }
    uint32_t size() const noexcept { return abi::WindowsGetStringLen(m_handle); }
    bool empty() const noexcept { return m_handle == nullptr; }
    std::u16string_view view() const noexcept {
        uint32_t length = 0;
        const char16_t* text = abi::WindowsGetStringRawBuffer(m_handle, &length);
        return {text, length};
    }
    operator std::u16string_view() const noexcept { return view(); }

    static String FromUtf8(std::string_view text);
    std::string ToUtf8() const;

    friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const String& a, std::u16string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const String& a, const char16_t* b) noexcept {
        return a.view() == (b ? std::u16string_view(b) : std::u16string_view());
    }
    friend auto operator<=>(const String& a, const String& b) noexcept { return a.view() <=> b.view(); }
    friend String operator+(const String& a, const String& b) {
        String result;
        Check(abi::WindowsConcatString(a.m_handle, b.m_handle, &result.m_handle));
        return result;
    }

private:
    static void Check(abi::HRESULT hr) {
        if (abi::Failed(hr)) ThrowHResult(hr);
    }

    abi::HSTRING m_handle = nullptr;
};

namespace detail {
inline void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace detail

// Ill-formed sequences become U+FFFD in both directions.
inline String String::FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c;
        size_t extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { out += u'\uFFFD'; ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!ok) { out += u'\uFFFD'; ++i; continue; }
        i += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return String(out);
}

inline std::string String::ToUtf8() const {
    std::u16string_view v = view();
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        char32_t c = v[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < v.size() && v[i + 1] >= 0xDC00 && v[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (v[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        detail::AppendUtf8(out, c);
    }
    return out;
}

}  // namespace Platform

#include "Platform/Error.h"
