// Narrow texts as values: box_value and Vector<Object>::Of take UTF-8 text (string literals,
// u8 literals, std::string, std::u8string and their views) as a String, never as a Boolean;
// every other pointer is refused at compile time. Of also takes std::optional, std::chrono time
// points and durations, as detail::ToObject converts them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Platform.h"

namespace {

using Platform::box_value;
using Platform::Object;
using Platform::String;
using Platform::TypeCode;
using Platform::unbox_value;
using namespace std::chrono_literals;

// Whether box_value takes a V.
template <class V>
concept Boxes = requires(V&& v) {
    box_value(std::forward<V>(v));
};

// Texts of every narrow form box.
static_assert(Boxes<decltype("x")> && Boxes<const char*> && Boxes<char*> && Boxes<std::string_view> && Boxes<std::string>);
static_assert(Boxes<decltype(u8"x")> && Boxes<const char8_t*> && Boxes<std::u8string_view> && Boxes<std::u8string>);
// ... through the overloads for text, not through the conversion of a pointer to bool.
static_assert(std::is_same_v<decltype(static_cast<Object (*)(const char*)>(&box_value)), Object (*)(const char*)>);
static_assert(std::is_same_v<decltype(static_cast<Object (*)(const char8_t*)>(&box_value)), Object (*)(const char8_t*)>);
// Other pointers are refused: a wide text, other characters, any object pointer or member pointer.
static_assert(!Boxes<decltype(L"x")> && !Boxes<const wchar_t*> && !Boxes<decltype(U"x")>);
static_assert(!Boxes<int*> && !Boxes<const int*> && !Boxes<void*> && !Boxes<Platform::abi::IInspectable*>);
static_assert(!Boxes<int std::pair<int, int>::*>);
// What stays: UTF-16 texts, bool, and nullptr (unambiguous: a String box of the empty text).
static_assert(Boxes<decltype(u"x")> && Boxes<char16_t*> && Boxes<bool> && Boxes<std::nullptr_t>);

void ExpectText(const Object& box, std::u16string_view text) {
    ASSERT_TRUE(box);
    EXPECT_EQ(Platform::type_code(box), TypeCode::String);
    EXPECT_EQ(unbox_value<String>(box), text);
}

TEST(TextBox, NarrowTextsBoxAsUtf8Strings) {
    char buffer[] = "even";
    std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e";
    ExpectText(box_value("even"), u"even");
    ExpectText(box_value(buffer), u"even");
    ExpectText(box_value(std::string_view("even")), u"even");
    ExpectText(box_value(text), u"Gr\u00FC\u00DFe");
    ExpectText(box_value(u8"Gr\u00FC\u00DFe"), u"Gr\u00FC\u00DFe");
    ExpectText(box_value(std::u8string(u8"\U0010FFFF")), u"\U0010FFFF");
    ExpectText(box_value(std::u8string_view(u8"even")), u"even");
    ExpectText(box_value(std::string("a\0b", 3)), std::u16string_view(u"a\0b", 3));
    ExpectText(box_value(static_cast<const char*>(nullptr)), u"");
    ExpectText(box_value(static_cast<const char8_t*>(nullptr)), u"");
    ExpectText(box_value(nullptr), u"");  // not a null Object, as before: see box_value(std::nullptr_t)
    EXPECT_EQ(Platform::type_code(box_value(true)), TypeCode::Boolean) << "a bool is still a Boolean";
}

// Ill-formed UTF-8 is refused wherever a narrow text becomes a value, with the offset of the
// byte that begins no well-formed character.
TEST(TextBox, IllFormedUtf8IsRefusedNamingItsByte) {
    using Made = std::function<Object()>;
    const std::vector<std::pair<const char*, Made>> ways = {
        {"box_value(const char*)", [] { return box_value("ok \xC0\xAF"); }},
        {"box_value(std::string)", [] { return box_value(std::string("ok \xED\xA0\x80")); }},
        {"box_value(u8 text)", [] { return box_value(u8"ok \xF4\x90\x80\x80"); }},
        {"Vector<Object>::Of", [] { return Platform::Vector<Object>::Of(1, "ok \xE2\x82").GetAt(1); }},
        {"an optional text", [] { return Platform::detail::ToObject(std::optional<std::string>("ok \xFF")); }},
    };
    for (const auto& [what, made] : ways) {
        SCOPED_TRACE(what);
        try {
            made();
            ADD_FAILURE() << "ill-formed text was boxed";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(Platform::abi::E_INVALIDARG));
            EXPECT_EQ(error.message(), u"invalid UTF-8 at byte 3");
        }
    }
}

TEST(TextBox, OfTakesTextsOptionalsTimePointsAndDurations) {
    const std::chrono::sys_time<std::chrono::nanoseconds> when{1'234'567'899ns};
    auto items = Platform::Vector<Object>::Of("even", std::optional<int>{}, when, -150ns, std::optional<int64_t>{7}, u8"odd", nullptr,
                                              std::optional<std::string>("x"));
    ASSERT_EQ(items.Size(), 8u);
    ExpectText(items.GetAt(0), u"even");
    EXPECT_FALSE(items.GetAt(1)) << "an empty optional is null";
    ASSERT_EQ(Platform::type_code(items.GetAt(2)), TypeCode::DateTime);
    EXPECT_EQ(unbox_value<Platform::DateTime>(items.GetAt(2)).UniversalTime, Platform::detail::kUnixEpochTicks + 12'345'678)
        << "floored to the tick";
    ASSERT_EQ(Platform::type_code(items.GetAt(3)), TypeCode::TimeSpan);
    EXPECT_EQ(unbox_value<Platform::TimeSpan>(items.GetAt(3)).Duration, -2) << "floored, not truncated toward zero";
    EXPECT_EQ(unbox_value<int64_t>(items.GetAt(4)), 7);
    ExpectText(items.GetAt(5), u"odd");
    EXPECT_FALSE(items.GetAt(6)) << "nullptr is a null element, as it converts to Object";
    ExpectText(items.GetAt(7), u"x");
}

}  // namespace
