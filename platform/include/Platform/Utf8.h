// The one UTF-8 decoder of the platform and its projection, and the transcoding to UTF-16 over it.
//
// A character is well-formed exactly when its bytes are one of the rows of the Unicode
// Standard's table of well-formed UTF-8 byte sequences (Table 3-7):
//
//     U+0000..U+007F     00..7F
//     U+0080..U+07FF     C2..DF  80..BF
//     U+0800..U+0FFF     E0      A0..BF  80..BF
//     U+1000..U+CFFF     E1..EC  80..BF  80..BF
//     U+D000..U+D7FF     ED      80..9F  80..BF
//     U+E000..U+FFFF     EE..EF  80..BF  80..BF
//     U+10000..U+3FFFF   F0      90..BF  80..BF  80..BF
//     U+40000..U+FFFFF   F1..F3  80..BF  80..BF  80..BF
//     U+100000..U+10FFFF F4      80..8F  80..BF  80..BF
//
// So overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF), values above
// U+10FFFF (F4 90.., F5..FF), stray continuation bytes and sequences cut short are ill-formed.
// The decoder only says where a text stops being well-formed; what then happens is the
// caller's: String::FromUtf8 writes U+FFFD for each byte that begins no well-formed character,
// the strict conversions (detail::FromUtf8Strict, box_value of a narrow text) refuse the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace Platform::detail {

/// The number of bytes (1 to 4) of the well-formed character that begins at text[at], its
/// code point in c; 0, c unspecified, when no well-formed character begins there (at <
/// text.size()).
constexpr unsigned DecodeUtf8(std::string_view text, size_t at, char32_t& c) noexcept {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    unsigned length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // below: an overlong form
        if (lead == 0xED) high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // below: an overlong form
        if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    char32_t value = lead & (0x7F >> length);
    for (unsigned k = 1; k < length; ++k) {
        if (k > 1 && (byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    c = value;
    return length;
}

/// Writes the code point c (at most U+10FFFF, not a surrogate) as UTF-16 at out; returns the
/// position after it.
constexpr char16_t* PutUtf16(char32_t c, char16_t* out) noexcept {
    if (c < 0x10000) {
        *out++ = static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
    return out;
}

/// Calls put(c) for each character of text in order; where no well-formed character begins (at
/// offset i), illFormed(i) gives the character put for that one byte, or throws.
template <class Put, class IllFormed> constexpr void ForEachUtf8Character(std::string_view text, Put&& put, IllFormed&& illFormed) {
    for (size_t i = 0; i < text.size();) {
        // A run of ASCII, most of most texts, a character a byte with no decoding.
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) put(static_cast<char32_t>(text[i++]));
        if (i == text.size()) break;
        char32_t c = 0;
        unsigned length = DecodeUtf8(text, i, c);
        if (length == 0) {
            c = illFormed(i);
            length = 1;
        }
        put(c);
        i += length;
    }
}

/// Writes text as UTF-16 at out, which has room for text.size() units (no text needs more);
/// returns the units written. illFormed as ForEachUtf8Character takes it.
template <class IllFormed> size_t TranscodeUtf8(std::string_view text, char16_t* out, IllFormed&& illFormed) {
    char16_t* next = out;
    ForEachUtf8Character(
        text, [&](char32_t c) { next = PutUtf16(c, next); }, illFormed);
    return static_cast<size_t>(next - out);
}

}  // namespace Platform::detail
