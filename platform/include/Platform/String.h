// Platform::String: an immutable UTF-16 text held by a string handle. The null handle is the
// empty string; embedded NUL characters are kept. == compares ordinally.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <version>
#if defined(__cpp_lib_format)
#include <format>
#endif

#include "Platform/Utf8.h"
#include "Platform/abi.h"

namespace Platform {

[[noreturn]] inline void ThrowHResult(abi::HRESULT code);  // defined in Error.h, included below

/// An immutable UTF-16 text held by a reference-counted string handle.
///
/// The null handle is the empty string; embedded NUL characters are kept. Copies share the
/// handle (copying adds a reference). Thread safety: a String may be read from any thread;
/// one object is not assigned from two threads at once.
class String {
public:
    /// The empty string (the null handle).
    String() noexcept = default;
    /// The empty string.
    String(std::nullptr_t) noexcept {}
    /// A copy of the NUL-terminated text (null gives the empty string). Throws HResultError(E_OUTOFMEMORY).
    String(const char16_t* text) : String(text ? std::u16string_view(text) : std::u16string_view()) {}
    /// A copy of text, embedded NULs included. Throws HResultError(E_OUTOFMEMORY).
    String(std::u16string_view text) {
        if (!text.empty()) Check(abi::WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), &m_handle));
    }
    /// A copy of text.
    String(const std::u16string& text) : String(std::u16string_view(text)) {}
    /// Shares other's handle.
    String(const String& other) {
        if (other.m_handle) Check(abi::WindowsDuplicateString(other.m_handle, &m_handle));
    }
    /// Takes other's handle; other becomes empty.
    String(String&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    /// Releases the handle.
    ~String() {
        if (m_handle) abi::WindowsDeleteString(m_handle);  // an empty string costs no call
    }

    /// Shares other's handle.
    String& operator=(const String& other) {
        if (this != &other) {
            String copy(other);
            std::swap(m_handle, copy.m_handle);
        }
        return *this;
    }
    /// Exchanges the handles.
    String& operator=(String&& other) noexcept {
        std::swap(m_handle, other.m_handle);
        return *this;
    }

    /// Takes ownership of a handle the caller holds.
    static String Attach(abi::HSTRING handle) noexcept {
        String s;
        s.m_handle = handle;
        return s;
    }
    /// Adds a reference of its own to handle.
    static String Copy(abi::HSTRING handle) {
        String s;
        if (handle) Check(abi::WindowsDuplicateString(handle, &s.m_handle));
        return s;
    }

    /// The handle, still owned by this object.
    abi::HSTRING get() const noexcept { return m_handle; }
    /// Gives up the handle to the caller, who must release it; this becomes empty.
    abi::HSTRING detach() noexcept { return std::exchange(m_handle, nullptr); }
    /// Releases the text and gives the slot for an out parameter.
    abi::HSTRING* put() noexcept {
        if (m_handle) abi::WindowsDeleteString(std::exchange(m_handle, nullptr));
        return &m_handle;
    }

    /// The characters, always followed by a NUL; valid while this object holds the handle.
    const char16_t* data() const noexcept { return abi::WindowsGetStringRawBuffer(m_handle, nullptr); }
    /// The number of UTF-16 units.
    uint32_t size() const noexcept { return abi::WindowsGetStringLen(m_handle); }
    /// True for the empty string.
    bool empty() const noexcept { return m_handle == nullptr; }
    /// The text as a view, valid while this object holds the handle.
    std::u16string_view view() const noexcept {
        uint32_t length = 0;
        const char16_t* text = abi::WindowsGetStringRawBuffer(m_handle, &length);
        return {text, length};
    }
    /// The text as a view.
    operator std::u16string_view() const noexcept { return view(); }

    /// The UTF-16 form of UTF-8 text; each byte that begins no well-formed character (see
    /// Platform/Utf8.h: overlong forms, surrogates, values above U+10FFFF, sequences cut
    /// short, stray bytes) becomes U+FFFD. box_value of a narrow text refuses such text instead.
    static String FromUtf8(std::string_view text);
    /// The UTF-8 form; unpaired surrogates become U+FFFD.
    std::string ToUtf8() const;

    /// Ordinal equality: same length, same UTF-16 units.
    friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
    /// Ordinal equality with a view.
    friend bool operator==(const String& a, std::u16string_view b) noexcept { return a.view() == b; }
    /// Ordinal equality with NUL-terminated text (null is empty).
    friend bool operator==(const String& a, const char16_t* b) noexcept {
        return a.view() == (b ? std::u16string_view(b) : std::u16string_view());
    }
    /// Ordinal order, unit by unit.
    friend auto operator<=>(const String& a, const String& b) noexcept { return a.view() <=> b.view(); }
    /// The concatenation. Throws HResultError(E_OUTOFMEMORY).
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

namespace detail {
// Writes text, UTF-8, as UTF-16 to out, which has room for text.size() units (no text needs
// more); returns the units written. Each byte that begins no well-formed character becomes
// U+FFFD.
inline size_t WriteUtf16(std::string_view text, char16_t* out) noexcept {
    return TranscodeUtf8(text, out, [](size_t) noexcept { return char32_t{0xFFFD}; });
}

// Appends text, UTF-8, to out as UTF-16; an ill-formed sequence becomes U+FFFD.
inline void AppendUtf16(std::u16string& out, std::string_view text) {
    size_t start = out.size();
    out.resize(start + text.size());
    out.resize(start + WriteUtf16(text, out.data() + start));
}

// Throws HResultError(E_INVALIDARG) with the message "invalid UTF-8 at byte N", N the offset
// of the byte that begins no well-formed character (defined in Error.h).
[[noreturn]] inline void ThrowInvalidUtf8(size_t offset);

// Writes text, UTF-8, as UTF-16 to out (room for text.size() units); returns the units
// written. Throws as ThrowInvalidUtf8 at the first byte that begins no well-formed character.
inline size_t WriteUtf16Strict(std::string_view text, char16_t* out) {
    return TranscodeUtf8(text, out, [](size_t offset) -> char32_t { ThrowInvalidUtf8(offset); });
}

// Appends text, UTF-8, to out as UTF-16. Ill-formed text throws as ThrowInvalidUtf8 and
// leaves out as it was.
inline void AppendUtf16Strict(std::u16string& out, std::string_view text) {
    size_t start = out.size();
    out.resize(start + text.size());
    try {
        out.resize(start + WriteUtf16Strict(text, out.data() + start));
    } catch (...) {
        out.resize(start);
        throw;
    }
}

// The string of text, UTF-8, converted by write (WriteUtf16 or WriteUtf16Strict). A short
// text is converted on the stack, straight into the string made from it.
template <class Write> String StringOfUtf8(std::string_view text, Write&& write) {
    constexpr size_t kOnStack = 256;
    if (text.size() <= kOnStack) {
        char16_t units[kOnStack];
        return String(std::u16string_view(units, write(text, units)));
    }
    std::u16string out(text.size(), u'\0');
    out.resize(write(text, out.data()));
    return String(out);
}

// The string of text, UTF-8, refusing ill-formed text: the conversion of every narrow text
// that becomes a value (box_value, Vector<Object>::Of, PersistentState::Set, typed records).
// Throws HResultError(E_INVALIDARG) "invalid UTF-8 at byte N" (see ThrowInvalidUtf8).
inline String FromUtf8Strict(std::string_view text) { return StringOfUtf8(text, &WriteUtf16Strict); }
}  // namespace detail

// Each byte that begins no well-formed character becomes U+FFFD.
inline String String::FromUtf8(std::string_view text) { return detail::StringOfUtf8(text, &detail::WriteUtf16); }

namespace detail {
// text, UTF-16, as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(std::u16string_view v) {
    // The ASCII units before the first other one, all of the usual text, are copied one for one
    // into a string made at their size.
    size_t ascii = 0;
    while (ascii < v.size() && v[ascii] < 0x80) ++ascii;
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(v[i]);
    if (ascii == v.size()) return out;
    out.reserve(ascii + (v.size() - ascii) * 3);
    for (size_t i = ascii; i < v.size(); ++i) {
        char32_t c = v[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < v.size() && v[i + 1] >= 0xDC00 && v[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (v[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}
}  // namespace detail

inline std::string String::ToUtf8() const { return detail::ToUtf8(view()); }

/// Writes the text in UTF-8: `std::cout << name` (unpaired surrogates become U+FFFD).
inline std::ostream& operator<<(std::ostream& out, const String& text) { return out << text.ToUtf8(); }

}  // namespace Platform

#if defined(__cpp_lib_format)
/// `std::format("{}", name)` writes the text in UTF-8, with the format options of a
/// std::string_view (width, fill, alignment, precision).
template <> struct std::formatter<Platform::String, char> : std::formatter<std::string_view, char> {
    /// Formats the UTF-8 form of text.
    template <class FormatContext> auto format(const Platform::String& text, FormatContext& context) const {
        const std::string utf8 = text.ToUtf8();
        return std::formatter<std::string_view, char>::format(std::string_view(utf8), context);
    }
};
#endif

#include "Platform/Error.h"
