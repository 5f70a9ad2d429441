/*
 * Checks boxed values: one value of a given kind wrapped in an object that reports its kind, name
 * and text and gives the value back only as that kind. Tables of sample values and of interface
 * getters are crossed, so each sample is read both correctly and as every other kind. Further
 * tests cover objects that are not boxes, boxes of another implementation, and byte arrays, which
 * lend their bytes instead of offering a scalar. Module counters and recording blocks show when a
 * box lets go of what it holds, so the order in which references are dropped matters in those
 * tests.
 */
#include <gtest/gtest.h>

#include "Platform/Platform.h"
#include "Platform/abi_component.h"
#include "support/ForeignTextBox.h"
#include "support/RecordingBlock.h"

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <cstring>
#include <functional>
#include <algorithm>
#include <limits>
#include <span>
#include <vector>

namespace {

namespace abi = Platform::abi;
using Platform::box_value;
using Platform::com_ptr;
using Platform::HResultError;
using Platform::Object;
using Platform::String;
using Platform::TypeCode;
using Platform::unbox_value;

// Types without operator== are compared byte by byte. This is stricter than comparing their
// members, since 0.0f and -0.0f would differ, and it suits only plain structs without padding.
template <class T> bool Same(const T& a, const T& b) {
    if constexpr (std::equality_comparable<T>) return a == b;
    else return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Gives the code of a platform exception, or S_OK when the call returns normally; other exceptions
// pass through and fail the test.
abi::HRESULT CodeOf(const std::function<void()>& call) {
    try {
        call();
        return abi::S_OK;
    } catch (const HResultError& e) {
        return e.code();
    }
}

struct BoxCase {
    std::u16string_view text;  // also names the case
    Object box;
    TypeCode code;
    std::u16string_view fullName;
    // Hides the value's type, so that cases of different kinds fit into one vector.
    std::function<bool(const Object&)> unboxesToValue;
};

// T is deduced from the argument and fixes both the kind that is boxed and the type it is unboxed
// as. That is why the table spells out types, as in uint8_t{255}. The lambda keeps its own copy of
// the value to compare with later.
template <class T> BoxCase Case(T value, TypeCode code, std::u16string_view fullName, std::u16string_view text) {
    return {text, box_value(value), code, fullName, [value](const Object& o) { return Same(unbox_value<T>(o), value); }};
}

// The samples favour the ends of each range and texts that are easy to get wrong. Floating-point
// text is the shortest that reads back to the same value, so 0.1f gives "0.1", and 1.0 / 3.0 needs
// sixteen digits. Dates and time spans are shown as their raw counts.
std::vector<BoxCase> EveryKind() {
    // In the text form the first two bytes of the last array make the fourth group, "abcd", and
    // the other six make the fifth.
    const Platform::Guid guid{0x0123ABCD, 0x4567, 0x89EF, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
    return {
        Case(true, TypeCode::Boolean, u"Platform.Boolean", u"true"),
        Case(false, TypeCode::Boolean, u"Platform.Boolean", u"false"),
        Case(u'\u00E9', TypeCode::Char16, u"Platform.Char16", u"\u00E9"),
        Case(uint8_t{255}, TypeCode::UInt8, u"Platform.UInt8", u"255"),
        Case(int16_t{-32768}, TypeCode::Int16, u"Platform.Int16", u"-32768"),
        Case(uint16_t{65535}, TypeCode::UInt16, u"Platform.UInt16", u"65535"),
        Case(int32_t{42}, TypeCode::Int32, u"Platform.Int32", u"42"),
        Case(int32_t{-1}, TypeCode::Int32, u"Platform.Int32", u"-1"),
        Case(uint32_t{4294967295u}, TypeCode::UInt32, u"Platform.UInt32", u"4294967295"),
        Case(std::numeric_limits<int64_t>::min(), TypeCode::Int64, u"Platform.Int64", u"-9223372036854775808"),
        Case(std::numeric_limits<uint64_t>::max(), TypeCode::UInt64, u"Platform.UInt64", u"18446744073709551615"),
        Case(0.1f, TypeCode::Single, u"Platform.Single", u"0.1"),
        Case(-2.5e30f, TypeCode::Single, u"Platform.Single", u"-2.5e+30"),
        Case(0.1, TypeCode::Double, u"Platform.Double", u"0.1"),
        Case(1.0 / 3.0, TypeCode::Double, u"Platform.Double", u"0.3333333333333333"),
        Case(1e100, TypeCode::Double, u"Platform.Double", u"1e+100"),
        Case(abi::DateTime{132000000000000001}, TypeCode::DateTime, u"Platform.DateTime", u"132000000000000001"),
        Case(abi::TimeSpan{-5}, TypeCode::TimeSpan, u"Platform.TimeSpan", u"-5"),
        Case(String(u"h\u00E9llo, world"), TypeCode::String, u"Platform.String", u"h\u00E9llo, world"),
        Case(String(), TypeCode::String, u"Platform.String", u""),
        Case(abi::Point{1.5f, -2.0f}, TypeCode::Point, u"Platform.Point", u"1.5, -2"),
        Case(abi::Size{3.0f, 0.25f}, TypeCode::Size, u"Platform.Size", u"3, 0.25"),
        Case(abi::Rect{1.0f, 2.0f, 3.0f, 4.75f}, TypeCode::Rect, u"Platform.Rect", u"1, 2, 3, 4.75"),
        Case(guid, TypeCode::Guid, u"Platform.Guid", u"{0123abcd-4567-89ef-abcd-ef0123456789}"),
    };
}

// Every getter of IPropertyValue, with the kind it belongs to.
struct Getter {
    TypeCode code;
    // Returns only the result code; the value that was read is dropped, since the table is used to
    // test which kinds are allowed.
    std::function<abi::HRESULT(abi::IPropertyValue*)> call;
};
// T comes from the member's signature, so each getter is given an out variable of its own type.
template <class T> Getter Get(TypeCode code, abi::HRESULT (abi::IPropertyValue::*member)(T*)) {
    return {code, [member](abi::IPropertyValue* p) {
                T v{};
                return (p->*member)(&v);
            }};
}
const std::vector<Getter>& EveryGetter() {
    using P = abi::IPropertyValue;
    // The string getter is written out by hand because its result is a handle that must be
    // released. A String receives it through put() and frees it, which a raw handle in Get would
    // not do.
    static const std::vector<Getter> getters = {
        Get(TypeCode::Boolean, &P::GetBoolean),
        Get(TypeCode::Char16, &P::GetChar16),
        Get(TypeCode::UInt8, &P::GetUInt8),
        Get(TypeCode::Int16, &P::GetInt16),
        Get(TypeCode::UInt16, &P::GetUInt16),
        Get(TypeCode::Int32, &P::GetInt32),
        Get(TypeCode::UInt32, &P::GetUInt32),
        Get(TypeCode::Int64, &P::GetInt64),
        Get(TypeCode::UInt64, &P::GetUInt64),
        Get(TypeCode::Single, &P::GetSingle),
        Get(TypeCode::Double, &P::GetDouble),
        Get(TypeCode::DateTime, &P::GetDateTime),
        Get(TypeCode::TimeSpan, &P::GetTimeSpan),
        Get(TypeCode::Point, &P::GetPoint),
        Get(TypeCode::Size, &P::GetSize),
        Get(TypeCode::Rect, &P::GetRect),
        Get(TypeCode::Guid, &P::GetGuid),
        {TypeCode::String,
         [](P* p) {
             String v;
             return p->GetString(v.put());
         }},
    };
    return getters;
}

// An object that is not a box but has text of its own through IStringable.
class Probe final : public Platform::impl::Implements<Probe, abi::IStringable> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Tests.TextProbe";
    explicit Probe(abi::ModuleCounter* owner) noexcept : Implements(owner) {}
    // The length is passed explicitly: "probe text" has 10 characters.
    abi::HRESULT ToString(abi::HSTRING* text) noexcept override { return abi::WindowsCreateString(u"probe text", 10, text); }
};

// The counterpart of Probe: without IStringable, its text has to come from its class name.
class Mute final : public Platform::impl::Implements<Mute, abi::IClosable> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Tests.Mute";
    explicit Mute(abi::ModuleCounter* owner) noexcept : Implements(owner) {}
    abi::HRESULT Close() noexcept override { return abi::S_OK; }
};

// The new object's first reference is adopted by attach, without adding another, so it dies with
// the returned Object. The null argument means that no module counts it.
template <class T> Object Make() {
    return Object(com_ptr<abi::IInspectable>::attach(Platform::impl::MakeRaw<T>(nullptr)->GetInspectable()));
}

// Everything but the kind is zero, so the kind alone decides whether the box can be made.
abi::HRESULT CreateBox(abi::TypeCode code, com_ptr<abi::IInspectable>& box) {
    abi::BoxPayload payload{};
    payload.type = code;
    return abi::PlatformCreateBox(&payload, nullptr, box.put());
}

TEST(Box, EveryKindHasItsCodeNameTextAndValue) {
    for (const BoxCase& c : EveryKind()) {
        std::string label = String(c.text).ToUtf8() + " (" + String(c.fullName).ToUtf8() + ")";
        EXPECT_EQ(Platform::type_code(c.box), c.code) << label;
        EXPECT_EQ(Platform::type_name(c.box), c.fullName) << label;
        EXPECT_EQ(c.box.RuntimeClassName(), c.fullName) << label;
        EXPECT_EQ(Platform::to_string(c.box), c.text) << label;
        // The raw ToString call hands over a new string handle; Attach takes ownership of it, so
        // it is freed after the comparison.
        EXPECT_EQ(Platform::to_string(c.box), String::Attach([&] {
                      abi::HSTRING text = nullptr;
                      c.box.as<abi::IStringable>()->ToString(&text);
                      return text;
                  }()))
            << label << ": IStringable agrees";
        EXPECT_TRUE(c.unboxesToValue(c.box)) << label;

        auto value = c.box.as<abi::IPropertyValue>();
        abi::TypeCode type{};
        ASSERT_EQ(value->get_Type(&type), abi::S_OK);
        EXPECT_EQ(static_cast<TypeCode>(type), c.code);
        // Of the 18 getters exactly one may succeed. Nothing is converted, not even where the
        // value would fit: a box of the Int32 value 42 refuses GetInt64.
        for (const Getter& g : EveryGetter()) {
            abi::HRESULT expected = g.code == c.code ? abi::S_OK : abi::E_NOINTERFACE;
            EXPECT_EQ(g.call(value.get()), expected) << label << " read as code " << static_cast<int>(g.code);
        }
        // Picks a type that is certainly wrong: an Int32 box is asked for an int64_t, and all
        // others are asked for an int32_t.
        auto wrongKind = [&] {
            if (c.code == TypeCode::Int32) (void)unbox_value<int64_t>(c.box);
            else (void)unbox_value<int32_t>(c.box);
        };
        EXPECT_EQ(CodeOf(wrongKind), abi::E_NOINTERFACE) << label;
    }
}

TEST(Box, AnswersItsInterfaces) {
    Object box = box_value(int32_t{7});
    for (const abi::GUID& iid :
         {abi::IID_IUnknown, abi::IID_IInspectable, abi::IID_IPropertyValue, abi::IID_IStringable, abi::IID_IWeakReferenceSource}) {
        com_ptr<abi::IUnknown> answered;
        // The QueryInterface reference goes into a com_ptr made anew for each id, so it is
        // released at the end of each pass.
        EXPECT_EQ(box.abi()->QueryInterface(iid, answered.put_void()), abi::S_OK) << std::hex << iid.Data1;
    }
    com_ptr<abi::IUnknown> none;
    EXPECT_EQ(box.abi()->QueryInterface(abi::IID_IClosable, none.put_void()), abi::E_NOINTERFACE);
    EXPECT_FALSE(none);
}

TEST(Box, KindsABoxCannotHoldAreRejected) {
    // Codes 0, 1, 5 and 24 have names in the table of TypeCodeNames but cannot be boxed; the
    // others here have no name of their own.
    for (int code : {0, 1, 2, 5, 15, 17, 24, 25, -1}) {
        com_ptr<abi::IInspectable> box;
        EXPECT_EQ(CreateBox(static_cast<abi::TypeCode>(code), box), abi::E_INVALIDARG) << code;
        EXPECT_FALSE(box) << code;
    }
    com_ptr<abi::IInspectable> box;
    EXPECT_EQ(abi::PlatformCreateBox(nullptr, nullptr, box.put()), abi::E_POINTER);
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::Int32;
    EXPECT_EQ(abi::PlatformCreateBox(&payload, nullptr, nullptr), abi::E_POINTER);
}

TEST(Box, NullOutPointersAreRejected) {
    auto value = box_value(int32_t{7}).as<abi::IPropertyValue>();
    EXPECT_EQ(value->get_Type(nullptr), abi::E_POINTER);
    EXPECT_EQ(value->GetInt32(nullptr), abi::E_POINTER);
    // This box holds an Int32, so GetString would otherwise answer E_NOINTERFACE. E_POINTER shows
    // that the null pointer is checked before the kind.
    EXPECT_EQ(value->GetString(nullptr), abi::E_POINTER);
    EXPECT_EQ(value.try_as<abi::IStringable>()->ToString(nullptr), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformGetTypeName(value.get(), nullptr), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformGetObjectText(value.get(), nullptr), abi::E_POINTER);
}

TEST(Box, TypeCodeNames) {
    struct Case {
        int code;
        std::u16string_view name;
    };
    // A code without a name of its own falls back to the name of the enumeration, and this holds
    // for gaps such as 2, 15 and 17 as well as for values outside the range, such as -1 and 1000.
    const Case cases[] = {
        {0, u"Empty"},
        {1, u"Object"},
        {3, u"Boolean"},
        {4, u"Char16"},
        {5, u"Int8"},
        {6, u"UInt8"},
        {7, u"Int16"},
        {8, u"UInt16"},
        {9, u"Int32"},
        {10, u"UInt32"},
        {11, u"Int64"},
        {12, u"UInt64"},
        {13, u"Single"},
        {14, u"Double"},
        {16, u"DateTime"},
        {18, u"String"},
        {19, u"TimeSpan"},
        {20, u"Point"},
        {21, u"Size"},
        {22, u"Rect"},
        {23, u"Guid"},
        {24, u"Custom"},
        {1030, u"UInt8Array"},
        {2, u"Platform.TypeCode"},
        {15, u"Platform.TypeCode"},
        {17, u"Platform.TypeCode"},
        {25, u"Platform.TypeCode"},
        {-1, u"Platform.TypeCode"},
        {1000, u"Platform.TypeCode"},
    };
    for (const Case& c : cases) EXPECT_EQ(Platform::type_code_name(static_cast<TypeCode>(c.code)), c.name) << c.code;
}

TEST(Box, ObjectsThatAreNotBoxes) {
    struct Case {
        Object object;
        TypeCode code;
        std::u16string_view name, text;
    };
    // Text is taken from IStringable where the object has it, and otherwise from the class name.
    // An empty object has neither, and gives empty strings rather than an error.
    const Case cases[] = {
        {Make<Probe>(), TypeCode::Object, u"Tests.TextProbe", u"probe text"},  // its IStringable text
        {Make<Mute>(), TypeCode::Object, u"Tests.Mute", u"Tests.Mute"},        // no text: its class name
        {Object(Platform::Vector<Object>::Make()), TypeCode::Object, u"Platform.Collections.Vector", u"Platform.Collections.Vector"},
        {Object(), TypeCode::Empty, u"", u""},
    };
    for (const Case& c : cases) {
        std::string label = String(c.name).ToUtf8();
        EXPECT_EQ(Platform::type_code(c.object), c.code) << label;
        EXPECT_EQ(Platform::type_name(c.object), c.name) << label;
        EXPECT_EQ(Platform::to_string(c.object), c.text) << label;
        EXPECT_EQ(CodeOf([&] { (void)unbox_value<int32_t>(c.object); }), abi::E_NOINTERFACE) << label;
    }
    // The empty name is a null handle, not an allocated string of length zero.
    EXPECT_EQ(Platform::type_name(Object()).get(), nullptr);
}

// A box that the platform did not make can only be read by calling its interface. The callback
// counts those calls, and reads is captured by reference, so it must outlive the object.
TEST(Box, ABoxOfAnotherImplementationUnboxesThroughItsInterface) {
    int reads = 0;
    Object foreign = MorvaneTest::ForeignTextBox::Make(String(u"made elsewhere"), [&] { ++reads; });
    EXPECT_EQ(unbox_value<String>(foreign), u"made elsewhere");
    EXPECT_EQ(reads, 1) << "its own GetString gave the text";
    // The failure code of the foreign getter is passed on unchanged; the platform's own boxes
    // would give E_NOINTERFACE here.
    EXPECT_EQ(CodeOf([&] { (void)unbox_value<int32_t>(foreign); }), abi::E_NOTIMPL) << "its own failure, as it reported it";
}

TEST(Box, StringBoxKeepsItsOwnReference) {
    String text = String::FromUtf8("kept after the original goes");
    Object box = box_value(text);
    // Drops the test's own reference, so that the box's reference is what keeps the text alive.
    text = String();
    EXPECT_EQ(unbox_value<String>(box), u"kept after the original goes");

    Object empty = box_value(String());
    // The handle's own address serves as a non-null start value, so the getter must write null for
    // the empty string.
    abi::HSTRING handle = reinterpret_cast<abi::HSTRING>(&handle);
    ASSERT_EQ(empty.as<abi::IPropertyValue>()->GetString(&handle), abi::S_OK);
    EXPECT_EQ(handle, nullptr);
}

TEST(Box, AnyNonZeroBooleanByteIsTrue) {
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::Boolean;
    const unsigned char byte = 2;
    // Assigning 2 to a bool would store true, so the byte is copied in directly to get a
    // representation that ordinary code does not produce.
    std::memcpy(&payload.boolean, &byte, 1);
    com_ptr<abi::IInspectable> made;
    ASSERT_EQ(abi::PlatformCreateBox(&payload, nullptr, made.put()), abi::S_OK);
    Object box(made);
    EXPECT_TRUE(unbox_value<bool>(box));
    EXPECT_EQ(Platform::to_string(box), u"true");
}

TEST(Box, WeakReferenceAndModuleCount) {
    // The counter shows how many objects still need the module. It goes from 0 to 1 with the box
    // and to 2 with the weak reference, back to 1 when the box dies, and to 0 when the weak
    // reference goes.
    abi::ModuleCounter counter{0};
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::Int64;
    payload.int64 = 123;
    com_ptr<abi::IInspectable> box;
    ASSERT_EQ(abi::PlatformCreateBox(&payload, &counter, box.put()), abi::S_OK);
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 1);

    com_ptr<abi::IWeakReference> weak;
    ASSERT_EQ(box.try_as<abi::IWeakReferenceSource>()->GetWeakReference(weak.put()), abi::S_OK);
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 2);
    com_ptr<abi::IInspectable> resolved;
    ASSERT_EQ(weak->Resolve(abi::IID_IPropertyValue, resolved.put()), abi::S_OK);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(unbox_value<int64_t>(Object(resolved)), 123);
    // A resolved reference is a strong one. It must be dropped here, or the box would survive the
    // next reset and the count would stay at 2.
    resolved = nullptr;

    box = nullptr;
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 1) << "the weak reference outlives the box";
    // Resolving a dead object is not an error: the call succeeds and gives null, so callers have
    // to test the pointer and not just the code.
    ASSERT_EQ(weak->Resolve(abi::IID_IPropertyValue, resolved.put()), abi::S_OK);
    EXPECT_FALSE(resolved);
    weak = nullptr;
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 0);
}

// A box made in a caller's block lives there: it reads like any box, and once it is gone (its
// weak references may outlive it) it ends its hold on the block through the block's release.
TEST(Box, MadeInABlockReleasesTheBlockOnceWhenGone) {
    using Block = MorvaneTest::RecordingBlock<64>;
    // The distance from the block's header to its free room, which is the form in which the
    // creating calls take a place.
    const uint32_t offset = Block::RoomOffset();
    // The kinds differ in what the box has to hold: a plain number, a string, and a 16-byte value.
    for (abi::TypeCode kind : {abi::TypeCode::Int64, abi::TypeCode::String, abi::TypeCode::Guid}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The box is built directly in the room, so its size is checked before anything is written
        // there.
        ASSERT_LE(abi::PlatformBoxSize(kind), sizeof(Block::room));
        // Declared before the objects built in it, so it is destroyed after them, also when an
        // assertion leaves the loop early.
        Block block;
        String text(u"in a block");
        abi::BoxPayload payload{};
        payload.type = kind;
        if (kind == abi::TypeCode::Int64) payload.int64 = -42;
        if (kind == abi::TypeCode::String) payload.string = text.get();
        if (kind == abi::TypeCode::Guid) payload.guid = abi::IID_IStringable;
        com_ptr<abi::IInspectable> box;
        ASSERT_EQ(abi::PlatformCreateBoxIn(&block.header, offset, &payload, nullptr, box.put()), abi::S_OK);
        // Equal addresses prove that the box was made in the room and not allocated elsewhere.
        EXPECT_EQ(static_cast<const void*>(box.get()), static_cast<const void*>(block.room));
        Object object(box);
        EXPECT_EQ(static_cast<int>(Platform::type_code(object)), static_cast<int>(kind));
        abi::BoxPayload read{};
        ASSERT_EQ(abi::PlatformReadBox(box.get(), &read), abi::S_OK) << "read without a query, as any of the platform's boxes";
        EXPECT_EQ(static_cast<int>(read.type), static_cast<int>(kind));
        if (kind == abi::TypeCode::Guid) {
            EXPECT_TRUE(read.guid == abi::IID_IStringable);
        }
        if (kind == abi::TypeCode::Int64) {
            EXPECT_EQ(unbox_value<int64_t>(object), -42);
        } else if (kind == abi::TypeCode::String) {
            EXPECT_EQ(unbox_value<String>(object), text);
        }
        EXPECT_FALSE(Platform::to_string(object).empty()) << "IStringable answers";
        com_ptr<abi::IWeakReference> weak;
        ASSERT_EQ(box.try_as<abi::IWeakReferenceSource>()->GetWeakReference(weak.put()), abi::S_OK);
        // object and box hold a reference each, and the box goes only when both are dropped.
        object = Object();
        box = nullptr;
        // The block is released although the weak reference is still alive, so that reference must
        // not need the box's memory. Resolving it afterwards has to give null without touching the
        // block.
        EXPECT_EQ(block.released, 1);
        com_ptr<abi::IInspectable> resolved;
        EXPECT_EQ(weak->Resolve(abi::IID_IInspectable, resolved.put()), abi::S_OK);
        EXPECT_FALSE(resolved);
        weak = nullptr;
        // The end of the weak reference must not release the block a second time.
        EXPECT_EQ(block.released, 1);
    }
}

// A string box made in the block of its string shares that string (saving it binds the row's
// own text); the string taken out of the box is a copy, which outlives the block's objects.
TEST(Box, MadeInTheBlockOfItsStringSharesItAndHandsOutCopies) {
    using Block = MorvaneTest::RecordingBlock<128>;
    const std::u16string_view text(u"a row's title");
    const uint32_t stringSize = abi::PlatformStringSize(static_cast<uint32_t>(text.size()));
    // The string and the box lie one behind the other, so their sizes must fit into the room
    // together.
    ASSERT_LE(stringSize + abi::PlatformBoxSize(abi::TypeCode::String), sizeof(Block::room));
    Block block;
    String made;
    ASSERT_EQ(abi::PlatformCreateStringIn(&block.header, Block::RoomOffset(), text.data(), static_cast<uint32_t>(text.size()), made.put()),
              abi::S_OK);
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::String;
    payload.string = made.get();
    com_ptr<abi::IInspectable> box;
    // The box starts right after the string. This relies on the reported string size keeping the
    // next offset aligned, because a misaligned place is refused.
    ASSERT_EQ(abi::PlatformCreateBoxIn(&block.header, Block::RoomOffset() + stringSize, &payload, nullptr, box.put()), abi::S_OK);
    abi::BoxPayload read{};
    ASSERT_EQ(abi::PlatformReadBox(box.get(), &read), abi::S_OK);
    EXPECT_EQ(read.string, made.get()) << "the box holds the block's own string";
    // From here on the box's reference alone keeps the block's string alive.
    made = String();
    String taken = unbox_value<String>(Object(box));
    EXPECT_EQ(taken.view(), text);
    // The copy has to be separate, because a String handed to a caller may outlive the block, and
    // one that pointed into it would then dangle.
    EXPECT_NE(taken.get(), read.string) << "taken out as a copy";
    box = nullptr;
    // Each object made in the block releases it once. The string goes only with the box that
    // shares it, so both releases have happened by now.
    EXPECT_EQ(block.released, 2) << "the box and the string, once each";
    EXPECT_EQ(taken.view(), text);
}

TEST(Box, MadeInABlockRefusesBadPlacesAndKinds) {
    // The release callback fails the test if it runs, since a refused creation has no hold on the
    // block to give back.
    abi::ObjectBlock header{[](abi::ObjectBlock*) noexcept { ADD_FAILURE() << "nothing was made"; }};
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::Int32;
    com_ptr<abi::IInspectable> box;
    // Offset 0 is the header itself, so an object there would overwrite it.
    EXPECT_EQ(abi::PlatformCreateBoxIn(&header, 0, &payload, nullptr, box.put()), abi::E_INVALIDARG) << "offset 0";
    // 12 is not a multiple of 8, while the offset 8 used below is a valid place. The refusals that
    // follow therefore come from the other arguments.
    EXPECT_EQ(abi::PlatformCreateBoxIn(&header, 12, &payload, nullptr, box.put()), abi::E_INVALIDARG) << "misaligned";
    EXPECT_EQ(abi::PlatformCreateBoxIn(nullptr, 8, &payload, nullptr, box.put()), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformCreateBoxIn(&header, 8, nullptr, nullptr, box.put()), abi::E_POINTER);
    abi::ModuleCounter counter{0};
    EXPECT_EQ(abi::PlatformCreateBoxIn(&header, 8, &payload, &counter, box.put()), abi::E_INVALIDARG) << "the block's maker counts";
    payload.type = abi::TypeCode::Object;
    EXPECT_EQ(abi::PlatformCreateBoxIn(&header, 8, &payload, nullptr, box.put()), abi::E_INVALIDARG);
    // A size of 0 tells callers that this kind cannot be made in a block.
    EXPECT_EQ(abi::PlatformBoxSize(abi::TypeCode::Object), 0u);
    EXPECT_FALSE(box);
}

// A byte array is a box of its own kind: it copies the bytes when made, lends them while it
// lives, and has no scalar value.
TEST(ByteArrayBox, CopiesTheBytesAndLendsThemWhileItLives) {
    // The lengths run from an empty array through a single byte to 1 MiB.
    for (size_t length : {size_t{0}, size_t{1}, size_t{16}, size_t{1} << 20}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> bytes(length);
        // The pattern starts 1, 8, 15 and wraps at 256: i = 37 gives 260, stored as 4. Shifted or
        // missing bytes would therefore show.
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        Object box = box_value(std::span<const uint8_t>(bytes));
        std::vector<uint8_t> original = bytes;
        // The source is overwritten after boxing, so a box that only pointed to the caller's bytes
        // would now read zeros.
        std::fill(bytes.begin(), bytes.end(), uint8_t{0});
        EXPECT_EQ(unbox_value<std::vector<uint8_t>>(box), original) << "the box holds its own copy";

        EXPECT_EQ(Platform::type_code(box), TypeCode::UInt8Array);
        EXPECT_EQ(Platform::type_name(box), u"Platform.UInt8Array");
        EXPECT_EQ(box.RuntimeClassName(), u"Platform.UInt8Array");
        // Starts at a wrong value, so that even the empty array must write its length.
        uint32_t lent = 99;
        const uint8_t* data = nullptr;
        ASSERT_EQ(box.as<abi::IByteArrayValue>()->GetUInt8Array(&lent, &data), abi::S_OK);
        EXPECT_EQ(lent, length);
        // An empty array may lend a null pointer, which must not be passed to memcmp.
        if (length > 0) {
            EXPECT_EQ(std::memcmp(data, original.data(), length), 0);
        }

        abi::BoxPayload read{};
        ASSERT_EQ(abi::PlatformReadBox(box.abi(), &read), abi::S_OK);
        EXPECT_EQ(read.type, abi::TypeCode::UInt8Array);
        EXPECT_EQ(read.bytes.length, length);
        // PlatformReadBox gives null for an empty array. For the others it gives the very pointer
        // that GetUInt8Array lent, so neither call makes a copy.
        EXPECT_EQ(read.bytes.data, length > 0 ? data : nullptr) << "PlatformReadBox lends the same bytes";

        auto value = box.as<abi::IPropertyValue>();
        abi::TypeCode type{};
        ASSERT_EQ(value->get_Type(&type), abi::S_OK);
        EXPECT_EQ(type, abi::TypeCode::UInt8Array);
        // The array has a type code but no scalar value, so even GetUInt8, the getter of its
        // element kind, is refused.
        for (const Getter& g : EveryGetter()) EXPECT_EQ(g.call(value.get()), abi::E_NOINTERFACE) << static_cast<int>(g.code);
        EXPECT_EQ(CodeOf([&] { (void)unbox_value<int32_t>(box); }), abi::E_NOINTERFACE);
    }
}

TEST(ByteArrayBox, OnlyByteArraysAnswerItsInterfaceAndUnbox) {
    const uint8_t bytes[] = {1, 2, 3};
    Object box = box_value(std::span<const uint8_t>(bytes));
    com_ptr<abi::IStringable> text;
    // Unlike a scalar box, a byte array offers no IStringable, so its text falls back to the class
    // name.
    EXPECT_EQ(box.abi()->QueryInterface(abi::IID_IStringable, text.put_void()), abi::E_NOINTERFACE);
    EXPECT_EQ(Platform::to_string(box), u"Platform.UInt8Array") << "described by its class name";
    // The others are a number, a string, an empty object and an object that is no box; each is
    // refused with a code, the empty one included.
    for (const Object& other : {box_value(int32_t{3}), box_value(u"abc"), Object(), Make<Mute>()}) {
        EXPECT_FALSE(other.pointer().try_as<abi::IByteArrayValue>());
        EXPECT_EQ(CodeOf([&] { (void)unbox_value<std::vector<uint8_t>>(other); }), abi::E_NOINTERFACE);
    }
    auto array = box.as<abi::IByteArrayValue>();
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    // The length and the data are useful only together, so leaving out either pointer is refused.
    EXPECT_EQ(array->GetUInt8Array(nullptr, &data), abi::E_POINTER);
    EXPECT_EQ(array->GetUInt8Array(&length, nullptr), abi::E_POINTER);
}

TEST(ByteArrayBox, RefusesMissingBytesAndBlocks) {
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::UInt8Array;
    // Null data is refused only together with a length above zero.
    payload.bytes = {nullptr, 4};
    com_ptr<abi::IInspectable> box;
    EXPECT_EQ(abi::PlatformCreateBox(&payload, nullptr, box.put()), abi::E_INVALIDARG) << "4 bytes without data";
    EXPECT_FALSE(box);
    payload.bytes = {nullptr, 0};
    ASSERT_EQ(abi::PlatformCreateBox(&payload, nullptr, box.put()), abi::S_OK) << "an empty array needs no data";
    EXPECT_TRUE(unbox_value<std::vector<uint8_t>>(Object(box)).empty());

    EXPECT_EQ(abi::PlatformBoxSize(abi::TypeCode::UInt8Array), 0u) << "its size depends on its length";
    // As with the scalar kinds, the callback would report a release that nothing had earned.
    abi::ObjectBlock header{[](abi::ObjectBlock*) noexcept { ADD_FAILURE() << "nothing was made"; }};
    com_ptr<abi::IInspectable> inBlock;
    // The payload is the valid empty array from above and the offset is a good one, so it is the
    // kind that is refused.
    EXPECT_EQ(abi::PlatformCreateBoxIn(&header, 8, &payload, nullptr, inBlock.put()), abi::E_INVALIDARG);
    EXPECT_FALSE(inBlock);
}

TEST(ByteArrayBox, CountsInItsModuleUntilGone) {
    abi::ModuleCounter counter{0};
    const uint8_t bytes[] = {0xDE, 0xAD};
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::UInt8Array;
    payload.bytes = {bytes, 2};
    com_ptr<abi::IInspectable> box;
    ASSERT_EQ(abi::PlatformCreateBox(&payload, &counter, box.put()), abi::S_OK);
    // A byte array counts in its module just as a scalar box does, from its creation until its
    // last reference is dropped.
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 1);
    box = nullptr;
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 0);
}

}  // namespace
