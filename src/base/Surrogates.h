// UTF-16 surrogates: where a unit stands unpaired, which UTF-8 cannot carry and SQLite reads as
// U+FFFD. Quoting names and opening a file by its path both decide by this one check.
#pragma once

#include <cstddef>
#include <string_view>

namespace MorvaneData::Storage::impl {

inline bool IsHighSurrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A high surrogate not followed by a low one, or a low one not preceded by a high one.
inline bool IsUnpairedSurrogateAt(std::u16string_view text, std::size_t index) noexcept {
    const char16_t unit = text[index];
    if (IsHighSurrogate(unit)) return index + 1 >= text.size() || !IsLowSurrogate(text[index + 1]);
    if (IsLowSurrogate(unit)) return index == 0 || !IsHighSurrogate(text[index - 1]);
    return false;
}

// Text with no unpaired surrogate: UTF-8 carries it as it is.
inline bool IsWellFormedUtf16(std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsUnpairedSurrogateAt(text, i)) return false;
    }
    return true;
}

}  // namespace MorvaneData::Storage::impl
