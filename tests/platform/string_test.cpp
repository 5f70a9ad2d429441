#include <gtest/gtest.h>

#include "Platform/Platform.h"

using Platform::String;

TEST(String, NullEqualsEmpty) {
    String null;
    String empty(u"");
    EXPECT_EQ(null, empty);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(null.size(), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(null.data()), "");
}

TEST(String, OrdinalComparison) {
    struct Case { std::u16string_view a, b; int expected; };
    const Case cases[] = {
        {u"abc", u"abc", 0}, {u"abc", u"abd", -1}, {u"Abc", u"abc", -1}, {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},  {u"", u"a", -1},      {u"\u00E9", u"e", 1},
    };
    for (const Case& c : cases) {
        String a(c.a), b(c.b);
        int32_t result = 99;
        ASSERT_EQ(Platform::abi::WindowsCompareStringOrdinal(a.get(), b.get(), &result), 0);
        EXPECT_EQ(result, c.expected) << String(c.a).ToUtf8() << " vs " << String(c.b).ToUtf8();
    }
}

TEST(String, EmbeddedNulIsKept) {
    const char16_t text[] = {u'a', u'\0', u'b'};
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
    Platform::abi::WindowsDeleteString(dup);
}

TEST(String, Utf8RoundTrip) {
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";
    String s = String::FromUtf8(text);
    EXPECT_EQ(s.size(), 8u);  // the emoji is a surrogate pair
    EXPECT_EQ(s.ToUtf8(), text);
}
