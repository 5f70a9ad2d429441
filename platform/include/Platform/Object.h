// Platform::Object (any runtime object, or null; == is identity) and boxing of scalars.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/abi_boxes.h"
#include "Platform/com_ptr.h"
#include "Platform/module_counter.h"
#include "Platform/String.h"

namespace Platform {

using abi::DateTime;     ///< A point in time: 100-nanosecond ticks (UniversalTime).
using abi::Point;        ///< Two floats, X and Y.
using abi::Rect;         ///< Four floats, X, Y, Width and Height.
using abi::Size;         ///< Two floats, Width and Height.
using abi::TimeSpan;     ///< A duration: 100-nanosecond ticks (Duration).
using Guid = abi::GUID;  ///< A 128-bit identifier.

/// The kind of a boxed value, as type_code() reports it.
enum class TypeCode : int32_t {
    Empty = 0,         ///< null
    Object = 1,        ///< an object that is not a box
    Boolean = 3,       ///< bool
    Char16,            ///< char16_t
    Int8,              ///< (not boxed by this platform)
    UInt8,             ///< uint8_t
    Int16,             ///< int16_t
    UInt16,            ///< uint16_t
    Int32,             ///< int32_t
    UInt32,            ///< uint32_t
    Int64,             ///< int64_t
    UInt64,            ///< uint64_t
    Single,            ///< float
    Double,            ///< double
    DateTime = 16,     ///< DateTime
    String = 18,       ///< String
    TimeSpan,          ///< TimeSpan
    Point,             ///< Point
    Size,              ///< Size
    Rect,              ///< Rect
    Guid,              ///< Guid
    Custom,            ///< (not boxed by this platform)
    UInt8Array = 1030  ///< an array of bytes: std::vector<uint8_t>
};

/// A handle to an object reached through its default interface I: the base of every
/// projected class. Copying adds a reference; destruction releases it; == compares identity.
/// A handle may be copied and used from any thread; the object decides its own thread safety.
template <class I> class Handle {
public:
    using abi_type = I;  ///< The binary interface behind the handle.

    /// A null handle.
    Handle() noexcept = default;
    /// A null handle.
    Handle(std::nullptr_t) noexcept {}
    /// Takes the reference held by pointer.
    explicit Handle(com_ptr<I> pointer) noexcept : m_ptr(std::move(pointer)) {}

    /// True unless null.
    explicit operator bool() const noexcept { return static_cast<bool>(m_ptr); }
    /// The interface pointer, still owned by the handle (no reference added).
    I* abi() const noexcept { return m_ptr.get(); }
    /// The owning pointer.
    const com_ptr<I>& pointer() const noexcept { return m_ptr; }
    /// A handle adding its own reference to pointer.
    static auto FromAbi(I* pointer) noexcept { return Handle(com_ptr<I>::wrap(pointer)); }

    /// Identity: both null, or the same object (compared through IUnknown).
    friend bool operator==(const Handle& a, const Handle& b) noexcept { return SameObject(a.m_ptr.get(), b.m_ptr.get()); }
    /// True for a null handle.
    friend bool operator==(const Handle& a, std::nullptr_t) noexcept { return !a.m_ptr; }

protected:
    /// Identity of two interface pointers.
    static bool SameObject(abi::IUnknown* a, abi::IUnknown* b) noexcept {
        if (a == b) return true;
        if (!a || !b) return false;
        com_ptr<abi::IUnknown> ia, ib;
        a->QueryInterface(abi::IID_IUnknown, ia.put_void());
        b->QueryInterface(abi::IID_IUnknown, ib.put_void());
        return ia.get() == ib.get();
    }

    com_ptr<I> m_ptr;  ///< The reference the handle holds.
};

/// Any runtime object, or null: a box, a vector, an instance of a component's class.
class Object : public Handle<abi::IInspectable> {
public:
    using Handle::Handle;
    /// The same object as a projected class handle (no conversion, a reference added).
    // clang-format off
    template <class J>
        requires(std::is_base_of_v<abi::IInspectable, typename J::abi_type> &&
                 !std::is_same_v<J, Object>)
    Object(const J& handle) noexcept : Handle(com_ptr<abi::IInspectable>::wrap(handle.abi())) {}
    // clang-format on

    /// An Object adding its own reference to pointer.
    static Object FromAbi(abi::IInspectable* pointer) noexcept { return Object(com_ptr<abi::IInspectable>::wrap(pointer)); }

    /// The object's interface J; throws HResultError(E_NOINTERFACE) when it has none.
    template <class J> com_ptr<J> as() const {
        com_ptr<J> result = m_ptr.template try_as<J>();
        if (!result) {
            if (!m_ptr) ThrowHResult(abi::E_NOINTERFACE, String(u"an interface was asked of a null object"));
            ThrowHResult(abi::E_NOINTERFACE,
                         String(u"the object ") + RuntimeClassName() + String(u" does not have the interface asked for"));
        }
        return result;
    }
    /// The object's runtime class name ("Platform.Int32", "MorvaneData.Storage.Database"); empty for null.
    String RuntimeClassName() const {
        String name;
        if (m_ptr) CheckHResult(m_ptr->GetRuntimeClassName(name.put()));
        return name;
    }
};

namespace detail {
inline Object MakeBox(const abi::BoxPayload& payload) {
    com_ptr<abi::IInspectable> box;
    CheckHResult(abi::PlatformCreateBox(&payload, impl::CurrentModule(), box.put()));
    return Object(std::move(box));
}
template <class T> abi::BoxPayload Payload(abi::TypeCode type, T abi::BoxPayload::*member, T value) {
    abi::BoxPayload p{};
    p.type = type;
    p.*member = value;
    return p;
}
}  // namespace detail

/// @name Boxing
/// A new box holding the value; its type_code() is the kind of the argument (a string boxes as
/// TypeCode::String, a plain `long long` as Int64). Throws HResultError(E_OUTOFMEMORY).
///@{
inline Object box_value(bool v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Boolean, &abi::BoxPayload::boolean, v)); }
inline Object box_value(char16_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Char16, &abi::BoxPayload::char16, v)); }
inline Object box_value(uint8_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::UInt8, &abi::BoxPayload::uint8, v)); }
inline Object box_value(int16_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Int16, &abi::BoxPayload::int16, v)); }
inline Object box_value(uint16_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::UInt16, &abi::BoxPayload::uint16, v)); }
inline Object box_value(int32_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Int32, &abi::BoxPayload::int32, v)); }
inline Object box_value(uint32_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::UInt32, &abi::BoxPayload::uint32, v)); }
inline Object box_value(int64_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Int64, &abi::BoxPayload::int64, v)); }
inline Object box_value(uint64_t v) { return detail::MakeBox(detail::Payload(abi::TypeCode::UInt64, &abi::BoxPayload::uint64, v)); }
inline Object box_value(float v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Single, &abi::BoxPayload::single, v)); }
inline Object box_value(double v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Double, &abi::BoxPayload::float64, v)); }
inline Object box_value(DateTime v) { return detail::MakeBox(detail::Payload(abi::TypeCode::DateTime, &abi::BoxPayload::dateTime, v)); }
inline Object box_value(TimeSpan v) { return detail::MakeBox(detail::Payload(abi::TypeCode::TimeSpan, &abi::BoxPayload::timeSpan, v)); }
inline Object box_value(Point v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Point, &abi::BoxPayload::point, v)); }
inline Object box_value(Size v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Size, &abi::BoxPayload::size, v)); }
inline Object box_value(Rect v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Rect, &abi::BoxPayload::rect, v)); }
inline Object box_value(Guid v) { return detail::MakeBox(detail::Payload(abi::TypeCode::Guid, &abi::BoxPayload::guid, v)); }
inline Object box_value(const String& v) {
    return detail::MakeBox(detail::Payload(abi::TypeCode::String, &abi::BoxPayload::string, v.get()));
}
inline Object box_value(const char16_t* v) { return box_value(String(v)); }
/// A box of a copy of the bytes (TypeCode::UInt8Array); an empty span makes an empty array.
/// Arrays of 4 GiB or more throw HResultError(E_INVALIDARG).
inline Object box_value(std::span<const uint8_t> v) {
    if (v.size() > UINT32_MAX) ThrowHResult(abi::E_INVALIDARG, String(u"A byte array box holds less than 4 GiB."));
    abi::BoxPayload p{};
    p.type = abi::TypeCode::UInt8Array;
    p.bytes = {v.data(), static_cast<uint32_t>(v.size())};
    return detail::MakeBox(p);
}
inline Object box_value(std::u16string_view v) { return box_value(String(v)); }
inline Object box_value(const std::u16string& v) { return box_value(String(v)); }
/// A box of UTF-8 text as a String, the same text as box_value(u"...") makes: a narrow text is
/// a text, never a Boolean (a null pointer is the empty text). Text that is not well-formed
/// UTF-8 (overlong forms, surrogates, values above U+10FFFF, sequences cut short, stray bytes:
/// see Platform/Utf8.h) throws HResultError(E_INVALIDARG) "invalid UTF-8 at byte N", N the
/// offset from 0 of the first byte that begins no well-formed character (for a sequence cut
/// short or with a wrong continuation byte, the byte that begins it). `u8"..."`,
/// std::string and std::u8string (and their views) box the same way.
inline Object box_value(std::string_view v) { return box_value(detail::FromUtf8Strict(v)); }
inline Object box_value(const char* v) { return box_value(v ? std::string_view(v) : std::string_view()); }
inline Object box_value(const std::string& v) { return box_value(std::string_view(v)); }
inline Object box_value(std::u8string_view v) { return box_value(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())); }
inline Object box_value(const char8_t* v) { return box_value(v ? std::u8string_view(v) : std::u8string_view()); }
inline Object box_value(const std::u8string& v) { return box_value(std::u8string_view(v)); }
/// box_value(nullptr) is a String box of the empty text, as a null `const char16_t*` gives,
/// not a null Object: for SQL NULL pass Object() (or nullptr where
/// an Object is taken, as by Set, AddValue and Vector<Object>::Of). Without this overload the
/// call would be ambiguous between the text pointers.
inline Object box_value(std::nullptr_t) { return box_value(String()); }
namespace detail {
// The code units of the texts that box_value takes by pointer.
template <class T> inline constexpr bool kIsTextUnit = std::is_same_v<T, char> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t>;
}  // namespace detail

/// Every other pointer is refused at compile time (it would otherwise convert to bool): a
/// wchar_t or char32_t text, an int*, an interface pointer (box the object's handle instead).
// clang-format off
template <class T>
    requires(!detail::kIsTextUnit<std::remove_cv_t<T>>)
Object box_value(T*) = delete;
// clang-format on
/// A pointer to member is refused too, for the same reason.
template <class T, class C> Object box_value(T C::*) = delete;
// clang-format off
template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8 && !std::is_same_v<T, int64_t>)
inline Object box_value(T v) {
    return box_value(static_cast<int64_t>(v));
}
// clang-format on

///@}

/// The kind of a boxed value; TypeCode::Object for any other object, TypeCode::Empty for null.
inline TypeCode type_code(const Object& o) noexcept { return static_cast<TypeCode>(abi::PlatformGetTypeCode(o.abi())); }
/// The full name of the object's type: "Platform.<kind>" for a box ("Platform.Single"), the
/// runtime class name for any other object, empty for null.
inline String type_name(const Object& o) {
    String name;
    CheckHResult(abi::PlatformGetTypeName(o.abi(), name.put()));
    return name;
}
/// The text form: a box's value ("42", "2.5", "true", the text itself), else the object's
/// IStringable text or runtime class name; empty for null.
inline String to_string(const Object& o) {
    String text;
    CheckHResult(abi::PlatformGetObjectText(o.abi(), text.put()));
    return text;
}
/// The name of a type code ("Int32"); "Platform.TypeCode" for a code outside the table.
inline String type_code_name(TypeCode code) { return String(abi::PlatformGetTypeCodeName(static_cast<abi::TypeCode>(code))); }

namespace detail {
inline std::vector<uint8_t> UnboxBytes(const Object& o) {
    com_ptr<abi::IByteArrayValue> array = o.pointer().template try_as<abi::IByteArrayValue>();
    if (!array)
        ThrowHResult(abi::E_NOINTERFACE, String(u"unbox_value<std::vector<uint8_t>> of ") + (o ? type_name(o) : String(u"null")) +
                                             String(u", which is not a byte array"));
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    CheckHResult(array->GetUInt8Array(&length, &data));
    if (length == 0) return {};
    return std::vector<uint8_t>(data, data + length);
}

template <class T> bool TakePayload(const abi::BoxPayload& payload, abi::TypeCode kind, T abi::BoxPayload::*field, T& result) {
    if (payload.type != kind) return false;
    result = payload.*field;
    return true;
}

// The value of one of the platform's own boxes of kind T, read in one call; false for any other
// object, kind or T, which then go through IPropertyValue (and its failures).
template <class T> bool ReadOwnBox(const Object& o, T& result) {
    using abi::BoxPayload;
    using abi::TypeCode;
    BoxPayload payload;
    if (abi::PlatformReadBox(o.abi(), &payload) != abi::S_OK) return false;
    if constexpr (std::is_same_v<T, bool>) return TakePayload(payload, TypeCode::Boolean, &BoxPayload::boolean, result);
    else if constexpr (std::is_same_v<T, int32_t>) return TakePayload(payload, TypeCode::Int32, &BoxPayload::int32, result);
    else if constexpr (std::is_same_v<T, uint32_t>) return TakePayload(payload, TypeCode::UInt32, &BoxPayload::uint32, result);
    else if constexpr (std::is_same_v<T, int64_t>) return TakePayload(payload, TypeCode::Int64, &BoxPayload::int64, result);
    else if constexpr (std::is_same_v<T, uint64_t>) return TakePayload(payload, TypeCode::UInt64, &BoxPayload::uint64, result);
    else if constexpr (std::is_same_v<T, double>) return TakePayload(payload, TypeCode::Double, &BoxPayload::float64, result);
    else if constexpr (std::is_same_v<T, String>) {
        if (payload.type != TypeCode::String) return false;
        result = String::Copy(payload.string);  // the payload's string is the box's: take a reference of our own
        return true;
    } else return false;
}

template <class T> T UnboxScalar(const Object& o) {
    if (T fast{}; ReadOwnBox(o, fast)) return fast;
    com_ptr<abi::IPropertyValue> value = o.pointer().template try_as<abi::IPropertyValue>();
    if (!value) {
        // A wrong kind of box is reported by the box itself, naming both kinds.
        ThrowHResult(abi::E_NOINTERFACE, o ? String(u"unbox_value of an object that is not a box: ") + o.RuntimeClassName()
                                           : String(u"unbox_value of null (an empty value)"));
    }
    T result{};
    abi::HRESULT hr;
    if constexpr (std::is_same_v<T, bool>) hr = value->GetBoolean(&result);
    else if constexpr (std::is_same_v<T, char16_t>) hr = value->GetChar16(&result);
    else if constexpr (std::is_same_v<T, uint8_t>) hr = value->GetUInt8(&result);
    else if constexpr (std::is_same_v<T, int16_t>) hr = value->GetInt16(&result);
    else if constexpr (std::is_same_v<T, uint16_t>) hr = value->GetUInt16(&result);
    else if constexpr (std::is_same_v<T, int32_t>) hr = value->GetInt32(&result);
    else if constexpr (std::is_same_v<T, uint32_t>) hr = value->GetUInt32(&result);
    else if constexpr (std::is_same_v<T, int64_t>) hr = value->GetInt64(&result);
    else if constexpr (std::is_same_v<T, uint64_t>) hr = value->GetUInt64(&result);
    else if constexpr (std::is_same_v<T, float>) hr = value->GetSingle(&result);
    else if constexpr (std::is_same_v<T, double>) hr = value->GetDouble(&result);
    else if constexpr (std::is_same_v<T, DateTime>) hr = value->GetDateTime(&result);
    else if constexpr (std::is_same_v<T, TimeSpan>) hr = value->GetTimeSpan(&result);
    else if constexpr (std::is_same_v<T, Point>) hr = value->GetPoint(&result);
    else if constexpr (std::is_same_v<T, Size>) hr = value->GetSize(&result);
    else if constexpr (std::is_same_v<T, Rect>) hr = value->GetRect(&result);
    else if constexpr (std::is_same_v<T, Guid>) hr = value->GetGuid(&result);
    else if constexpr (std::is_same_v<T, String>) hr = value->GetString(result.put());
    else static_assert(sizeof(T) == 0, "not a boxable type");
    CheckHResult(hr);
    return result;
}
}  // namespace detail

/// The value in a box of kind T (std::vector<uint8_t> for a byte array, copied out). A box of
/// another kind, a non-box or null throws HResultError(E_NOINTERFACE): there are no conversions
/// between kinds.
template <class T> T unbox_value(const Object& o) {
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return detail::UnboxBytes(o);
    else return detail::UnboxScalar<T>(o);
}

}  // namespace Platform
