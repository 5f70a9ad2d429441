#include "metadata/SqlNames.h"

#include <algorithm>
#include <cstddef>

#include "base/Surrogates.h"

namespace MorvaneData::Storage::impl {

namespace {

// The engine reads U+FFFE and U+FFFF as U+FFFD, so a name holding them would make a column
// of another name.
bool IsNoncharacter(char16_t unit) { return unit == 0xFFFE || unit == 0xFFFF; }

// The unit as it may be written inside a quoted name or literal: a unit the engine would read
// as another character is written as U+0000, so that the statement fails to prepare instead.
char16_t QuotableUnitAt(std::u16string_view text, std::size_t index) {
    return IsUnpairedSurrogateAt(text, index) || IsNoncharacter(text[index]) ? u'\0' : text[index];
}

bool IsAsciiAlphanumeric(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9');
}

// Both halves of a proper surrogate pair pass, so such a character stays whole in the parameter
// name.
bool IsParameterUnitAt(std::u16string_view text, std::size_t index) {
    const char16_t unit = text[index];
    if (unit >= 0x80) {
        return !IsUnpairedSurrogateAt(text, index) && !IsNoncharacter(unit);
    }
    return IsAsciiAlphanumeric(unit) || unit == u'_' || unit == u'$';
}

void AppendEscapedUnit(std::u16string& token, char16_t unit) {
    static constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
    token += u'_';
    // Goes from the highest four bits to the lowest, giving four digits each time: a hyphen,
    // 0x002D, becomes "_002D".
    for (int shift = 12; shift >= 0; shift -= 4) {
        token += kHexDigits[(unit >> shift) & 0xF];
    }
}

std::u16string NaturalSpelling(std::u16string_view memberName, std::u16string_view suffix) {
    // The suffix is joined on before the units are tested, so neighbours are judged in the final
    // text. "Unit Price" with "Old" becomes "Unit_0020PriceOld".
    std::u16string full(memberName);
    full.append(suffix);
    if (full.empty()) {
        return u"_";
    }
    std::u16string token;
    for (std::size_t index = 0; index < full.size(); ++index) {
        if (IsParameterUnitAt(full, index)) {
            token += full[index];
        } else {
            AppendEscapedUnit(token, full[index]);
        }
    }
    return token;
}

std::u16string DecimalText(unsigned number) {
    std::u16string digits;
    // Digits come lowest first and go in at the front: 12 gives "2", then "12". The test at the
    // end lets 0 give "0".
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + number % 10));
        number /= 10;
    } while (number != 0);
    return digits;
}

}  // namespace

std::u16string QuoteIdentifier(std::u16string_view name) {
    // One "]" anywhere switches the whole name to double quotes: a]"b becomes "a]""b", while a"b
    // without a bracket is just [a"b].
    const bool bracketed = name.find(u']') == std::u16string_view::npos;
    std::u16string quoted(1, bracketed ? u'[' : u'"');
    for (std::size_t index = 0; index < name.size(); ++index) {
        const char16_t unit = QuotableUnitAt(name, index);
        quoted += unit;
        if (!bracketed && unit == u'"') {
            quoted += unit;
        }
    }
    quoted += bracketed ? u']' : u'"';
    return quoted;
}

std::u16string QuoteStringLiteralBody(std::u16string_view text) {
    std::u16string body;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char16_t unit = QuotableUnitAt(text, index);
        body += unit;
        if (unit == u'\'') {
            body += unit;
        }
    }
    return body;
}

int CompareColumnNames(std::u16string_view left, std::u16string_view right) {
    const auto fold = [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit; };
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t index = 0; index < common; ++index) {
        const char16_t a = fold(left[index]), b = fold(right[index]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return left.size() == right.size() ? 0 : left.size() < right.size() ? -1 : 1;
}

std::u16string ParameterNames::Spell(std::u16string_view memberName, std::u16string_view suffix) {
    const std::u16string natural = NaturalSpelling(memberName, suffix);
    std::u16string token = natural;
    // The tail goes on the natural spelling, not on the last try, so a third "Id" is "Id_3".
    // Escapes can collide too: "a b" and "a_0020b" share one spelling, and the later gets "_2".
    for (unsigned tail = 2; m_used.contains(token); ++tail) {
        token = natural + u'_' + DecimalText(tail);
    }
    // Tailed spellings are recorded as well: after "Id" twice, a member really named "Id_2"
    // becomes "Id_2_2".
    m_used.insert(token);
    return u'@' + token;
}

}  // namespace MorvaneData::Storage::impl
