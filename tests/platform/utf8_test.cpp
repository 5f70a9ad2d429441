// The one UTF-8 decoder, through its two policies: the strict conversion that narrow texts
// become values with (ill-formed text throws, naming the offset of the byte that begins no
// well-formed character), and String::FromUtf8, which writes U+FFFD for each such byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.h"

namespace {

using Platform::String;

struct Utf8Case {
    const char* what;
    std::string utf8;
    std::u16string strict;        // the well-formed text's UTF-16 (when badAt is empty)
    std::optional<size_t> badAt;  // where the strict conversion stops
    std::u16string replaced;      // what FromUtf8 makes of it
};

// A text with a head of two ASCII bytes, so that an offset of 2 is the first byte after them.
std::string Ab(std::string tail) { return "ab" + tail; }
std::u16string Ab(std::u16string tail) { return u"ab" + tail; }

const std::u16string kFffd(1, u'\uFFFD');
std::u16string Replacements(size_t count) { return std::u16string(count, u'\uFFFD'); }

const std::vector<Utf8Case> kCases = {
    // Well-formed: the first and last character of each row of the table of well-formed
    // sequences, the U+FFFF edge and a NUL.
    {"empty", "", u"", std::nullopt, u""},
    {"1 byte", "A\x7F", u"A\u007F", std::nullopt, u"A\u007F"},
    {"NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::nullopt, std::u16string(u"a\0b", 3)},
    {"2 bytes, lowest", "\xC2\x80", u"\u0080", std::nullopt, u"\u0080"},
    {"2 bytes, highest", "\xDF\xBF", u"\u07FF", std::nullopt, u"\u07FF"},
    {"3 bytes after E0, lowest", "\xE0\xA0\x80", u"\u0800", std::nullopt, u"\u0800"},
    {"3 bytes, last before surrogates", "\xED\x9F\xBF", u"\uD7FF", std::nullopt, u"\uD7FF"},
    {"3 bytes, first after surrogates", "\xEE\x80\x80", u"\uE000", std::nullopt, u"\uE000"},
    {"U+FFFE", "\xEF\xBF\xBE", u"\uFFFE", std::nullopt, u"\uFFFE"},
    {"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF", std::nullopt, u"\uFFFF"},
    {"4 bytes, lowest", "\xF0\x90\x80\x80", u"\U00010000", std::nullopt, u"\U00010000"},
    {"4 bytes after F1", "\xF3\xBF\xBF\xBF", u"\U000FFFFF", std::nullopt, u"\U000FFFFF"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", std::nullopt, u"\U0010FFFF"},
    {"mixed",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xF0\x9F\x98\x80",
     u"Gr\u00FC\u00DFe \U0001F600", std::nullopt, u"Gr\u00FC\u00DFe \U0001F600"},
    // Overlong forms.
    {"overlong '/' in 2 bytes", Ab("\xC0\xAF"), u"", 2, Ab(Replacements(2))},
    {"overlong U+007F in 2 bytes", Ab("\xC1\xBF"), u"", 2, Ab(Replacements(2))},
    {"overlong U+07FF in 3 bytes", Ab("\xE0\x9F\xBF"), u"", 2, Ab(Replacements(3))},
    {"overlong U+FFFF in 4 bytes", Ab("\xF0\x8F\xBF\xBF"), u"", 2, Ab(Replacements(4))},
    // Surrogates.
    {"U+D800", Ab("\xED\xA0\x80"), u"", 2, Ab(Replacements(3))},
    {"U+DFFF", Ab("\xED\xBF\xBF"), u"", 2, Ab(Replacements(3))},
    {"a surrogate pair in 6 bytes", Ab("\xED\xA0\xBD\xED\xB8\x80"), u"", 2, Ab(Replacements(6))},
    // Above U+10FFFF.
    {"U+110000", Ab("\xF4\x90\x80\x80"), u"", 2, Ab(Replacements(4))},
    {"lead F5", Ab("\xF5\x80\x80\x80"), u"", 2, Ab(Replacements(4))},
    {"byte FF", Ab("\xFF"), u"", 2, Ab(kFffd)},
    // Cut short, at the end and before another character.
    {"2 of 3 bytes at the end", Ab("\xE2\x82"), u"", 2, Ab(Replacements(2))},
    {"3 of 4 bytes at the end", Ab("\xF0\x9F\x98"), u"", 2, Ab(Replacements(3))},
    {"1 of 2 bytes, then ASCII",
     Ab("\xC3"
        "x"),
     u"", 2, Ab(kFffd + u"x")},
    {"2 of 3 bytes, then ASCII", Ab("\xE2\x82\x41"), u"", 2, Ab(Replacements(2) + u"A")},
    // A stray continuation byte, after a well-formed character.
    {"stray continuation", Ab("\xC3\xA9\xBF"), u"", 4, Ab(u"\u00E9" + kFffd)},
    {"bad after the stack's room", std::string(300, 'x') + "\xC0\xAF", u"", 300, std::u16string(300, u'x') + Replacements(2)},
};

TEST(Utf8, TheStrictConversionTakesWellFormedTextAndNamesTheFirstBadByte) {
    for (const Utf8Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::u16string appended(u"head");
        if (!c.badAt) {
            EXPECT_EQ(Platform::detail::FromUtf8Strict(c.utf8).view(), std::u16string_view(c.strict));
            Platform::detail::AppendUtf16Strict(appended, c.utf8);
            EXPECT_EQ(appended, u"head" + c.strict);
            continue;
        }
        const String message = String::FromUtf8("invalid UTF-8 at byte " + std::to_string(*c.badAt));
        try {
            Platform::detail::FromUtf8Strict(c.utf8);
            ADD_FAILURE() << "ill-formed text was taken";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(Platform::abi::E_INVALIDARG));
            EXPECT_EQ(error.message(), message) << error.what();
        }
        EXPECT_THROW(Platform::detail::AppendUtf16Strict(appended, c.utf8), Platform::HResultError);
        EXPECT_EQ(appended, u"head") << "a refused text appends nothing";
    }
}

TEST(Utf8, FromUtf8ReplacesEachByteThatBeginsNoWellFormedCharacter) {
    for (const Utf8Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(String::FromUtf8(c.utf8).view(), std::u16string_view(c.replaced));
    }
}

}  // namespace
