/*
 * Exercises the String wrapper together with the ABI calls beneath it: null and empty handles,
 * ordinal order, sharing, conversion to and from UTF-8, strings placed in a caller's block, and
 * printing. The tests share no state. Conversions are tables of input and expected units, so a new
 * case is a new row. The block tests count a block's releases to see when the last reference to a
 * placed string goes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Platform/Platform.h"
#include "support/RecordingBlock.h"

using Platform::String;

TEST(String, NullEqualsEmpty) {
    String null;
    String empty(u"");
    EXPECT_EQ(null, empty);
    // The empty text is held as no handle at all, so code that is given an HSTRING has to take
    // nullptr as a valid string.
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(null.size(), 0u);
    // data() gives a readable NUL even for the null handle. A zero char16_t begins with a zero
    // byte in either byte order, so the byte comparison holds.
    EXPECT_STREQ(reinterpret_cast<const char*>(null.data()), "");
}

TEST(String, OrdinalComparison) {
    struct Case {
        std::u16string_view a, b;
        int expected;
    };
    // The order is that of the UTF-16 units as numbers, with no rule of case or language: 'A'
    // (0x41) comes before 'a' (0x61), a prefix before the longer text, and U+00E9 after 'e'
    // (0x65).
    const Case cases[] = {
        {u"abc", u"abc", 0}, {u"abc", u"abd", -1}, {u"Abc", u"abc", -1}, {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},  {u"", u"a", -1},      {u"\u00E9", u"e", 1},
    };
    for (const Case& c : cases) {
        String a(c.a), b(c.b);
        // 99 is no answer of the comparison, so a success that left the result unwritten would
        // show.
        int32_t result = 99;
        ASSERT_EQ(Platform::abi::WindowsCompareStringOrdinal(a.get(), b.get(), &result), 0);
        EXPECT_EQ(result, c.expected) << String(c.a).ToUtf8() << " vs " << String(c.b).ToUtf8();
    }
}

TEST(String, EmbeddedNulIsKept) {
    const char16_t text[] = {u'a', u'\0', u'b'};
    // The length is given because a view made from the pointer alone would end at the NUL.
    String s(std::u16string_view(text, 3));
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.view()[2], u'b');
    String copy = s;
    EXPECT_EQ(copy, s);
    EXPECT_NE(copy, String(u"a"));
}

TEST(String, ConcatenateAndDuplicate) {
    String a(u"Hello, "), b(u"world");
    EXPECT_EQ(a + b, u"Hello, world");
    EXPECT_EQ(a + String(), a);
    EXPECT_EQ(String() + b, b);
    Platform::abi::HSTRING dup = nullptr;
    ASSERT_EQ(Platform::abi::WindowsDuplicateString(a.get(), &dup), 0);
    EXPECT_EQ(dup, a.get());  // handles are shared, not copied
    // dup is a raw handle with a reference of its own, which nothing else here gives back.
    Platform::abi::WindowsDeleteString(dup);
}

TEST(String, Utf8RoundTrip) {
    // The literal is split before the "e" because a hex escape runs on through each hex digit that
    // follows it.
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x98\x80";
    String s = String::FromUtf8(text);
    // 12 bytes become 8 units: six for the five letters and the space, two for the emoji.
    EXPECT_EQ(s.size(), 8u);  // the emoji is a surrogate pair
    EXPECT_EQ(s.ToUtf8(), text);
}

// ASCII units before the first other one are copied as they are; from there on each unit is
// encoded (a pair as one character, a lone surrogate as U+FFFD), wherever that first unit is.
TEST(String, ToUtf8EncodesFromTheFirstUnitThatIsNotAscii) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    // U+007F and U+0080 stand on either side of the step from one byte to two. The lone surrogates
    // are a high one at the end of the text and a low one with a letter after it.
    const std::vector<Case> cases = {
        {u"", ""},
        {u"plain", "plain"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {u"\u007F\u0080", "\x7F\xC2\x80"},
        {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
        {u"caf\u00E9 ok", "caf\xC3\xA9 ok"},
        {u"x\U0001F600y", "x\xF0\x9F\x98\x80y"},
        {u"ab\xD800", "ab\xEF\xBF\xBD"},
        {u"ab\xDC00"
         u"c",
         "ab\xEF\xBF\xBD"
         "c"},
        {std::u16string(40, u'a') + u"\u20AC", std::string(40, 'a') + "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) EXPECT_EQ(String(c.utf16).ToUtf8(), c.utf8) << c.utf8;
}

// Short texts are converted on the stack and long ones on the heap: both give the same units,
// ill-formed sequences included, right up to the end of the text.
TEST(String, FromUtf8GivesTheSameUnitsForShortAndLongTexts) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    auto repeated = [](auto piece, size_t times) {
        // The piece arrives as a pointer, from which basic_string deduces std::string or
        // std::u16string, so one lambda builds both the input and the expected text.
        decltype(std::basic_string(piece)) text;
        for (size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    // In E2 82 41 the 0x41 does not continue the character, so E2 and 82 each become U+FFFD and
    // the A is kept. In the last row 255 letters and 2 bad bytes make 257 bytes, which puts the
    // bad ones across the 256-byte limit.
    const std::vector<Case> cases = {
        {"", u""},
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},
        {"\xE2\x82\x41", u"\uFFFD\uFFFDA"},
        {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},
        {repeated("\xC3\xA9", 128), repeated(u"\u00E9", 128)},  // 256 bytes: the stack's whole room
        {repeated("\xC3\xA9", 129), repeated(u"\u00E9", 129)},  // one character past it
        {repeated("\xF0\x9F\x98\x80", 64), repeated(u"\U0001F600", 64)},
        {repeated("x", 255) + "\xE2\x82", repeated(u"x", 255) + u"\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(String::FromUtf8(c.utf8).view(), std::u16string_view(c.utf16)) << c.utf8.size() << " bytes";
        std::u16string appended(u"head");
        Platform::detail::AppendUtf16(appended, c.utf8);
        EXPECT_EQ(appended, u"head" + c.utf16) << c.utf8.size() << " bytes";
    }
}

// A string made in a caller's block reads like any string and releases the block once its last
// reference goes. A duplicate is a copy of its own, so that holding it never holds the block.
TEST(String, MadeInABlockReleasesTheBlockWithItsLastReferenceAndIsDuplicatedAsACopy) {
    using Block = MorvaneTest::RecordingBlock<64>;
    const std::u16string_view text(u"in a\0block", 10);
    // The call is not told how much room there is, so the caller has to compare the size first.
    ASSERT_LE(Platform::abi::PlatformStringSize(static_cast<uint32_t>(text.size())), sizeof(Block::room));
    EXPECT_EQ(Platform::abi::PlatformStringSize(static_cast<uint32_t>(text.size())) % 8, 0u);
    // Declared before made, so that it is destroyed after the string that lives in it.
    Block block;
    String made;
    ASSERT_EQ(Platform::abi::PlatformCreateStringIn(&block.header, Block::RoomOffset(), text.data(), static_cast<uint32_t>(text.size()),
                                                    made.put()),
              0);
    EXPECT_GE(reinterpret_cast<const unsigned char*>(made.data()), block.room);
    EXPECT_LT(reinterpret_cast<const unsigned char*>(made.data()), block.room + sizeof(block.room));
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.data()[text.size()], u'\0') << "NUL after the text";
    String copy = made;
    EXPECT_NE(copy.get(), made.get()) << "a copy of its own";
    EXPECT_EQ(copy, made);
    made = String();
    EXPECT_EQ(block.released, 1) << "the copy does not hold the block";
    EXPECT_EQ(copy.view(), text);
    String again = copy;
    EXPECT_EQ(again.get(), copy.get()) << "a string allocated alone is shared as before";
}

TEST(String, MadeInABlockRefusesBadPlacesAndMakesNothingWhenEmpty) {
    // No call below may make a string, so a release of this block fails the test.
    Platform::abi::ObjectBlock header{[](Platform::abi::ObjectBlock*) noexcept { ADD_FAILURE() << "nothing was made"; }};
    Platform::abi::HSTRING made = nullptr;
    using Platform::abi::PlatformCreateStringIn;
    EXPECT_EQ(PlatformCreateStringIn(&header, 8, u"x", 0, &made), 0) << "the empty string is the null handle";
    EXPECT_EQ(made, nullptr);
    // Offset 0 would put the string on top of the header; 12, tried next, is not a multiple of 8.
    EXPECT_EQ(PlatformCreateStringIn(&header, 0, u"x", 1, &made), Platform::abi::E_INVALIDARG) << "offset 0";
    EXPECT_EQ(PlatformCreateStringIn(&header, 12, u"x", 1, &made), Platform::abi::E_INVALIDARG) << "misaligned";
    EXPECT_EQ(PlatformCreateStringIn(nullptr, 8, u"x", 1, &made), Platform::abi::E_POINTER);
    EXPECT_EQ(PlatformCreateStringIn(&header, 8, nullptr, 1, &made), Platform::abi::E_POINTER);
    EXPECT_EQ(PlatformCreateStringIn(&header, 8, u"x", 1, nullptr), Platform::abi::E_POINTER);
    EXPECT_EQ(Platform::abi::PlatformStringSize(UINT32_MAX), 0u) << "too long to be placed";
    // The literal has one unit, so this length must be refused before any text is read.
    EXPECT_EQ(PlatformCreateStringIn(&header, 8, u"x", UINT32_MAX, &made), Platform::abi::E_INVALIDARG);
    EXPECT_EQ(made, nullptr);
}

TEST(StringPrinting, StreamsAndFormatsAsUtf8) {
    std::ostringstream out;
    out << String(u"Gr\u00fc\u00dfe ") << Platform::to_string(Platform::box_value(42)) << ' ' << String();
    EXPECT_EQ(out.str(),
              "Gr\xc3\xbc\xc3\x9f"
              "e 42 ");
#if defined(__cpp_lib_format)
    // The width counts columns, not bytes: three characters are padded with three spaces, though
    // they take five bytes.
    EXPECT_EQ(std::format("[{:>6}]", String(u"\u00e9t\u00e9")), "[   \xc3\xa9t\xc3\xa9]");
#endif
}
