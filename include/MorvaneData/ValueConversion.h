// Values out of boxes by C++ type, for the projection's members that give plain C++ values
// (PersistentState::Get, ValueAt, the typed records of Typed.h); values go into boxes through
// the platform's Platform::detail::ToObject.
//
// Reading is by value, not by box kind, where the stored cell decides the kind: a column reads
// Int32 or Int64 (and unsigned kinds were saved as either), so any integer box converts to any
// integer type the value fits; a date or a duration reads back as its Int64 ticks, and
// std::chrono time points and durations convert from those ticks (rounded down to their unit;
// ticks their count cannot hold fail with E_BOUNDS).
// Every other mismatch fails with E_NOINTERFACE naming the box's kind and the type asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Platform.h"
#include "Platform/Time.h"
#include "Platform/ToObject.h"

namespace MorvaneData::Storage::detail {

// The traits of the platform's one conversion into boxes (Platform/ToObject.h), for the way back.
using Platform::detail::Integer;
using Platform::detail::IsDuration;
using Platform::detail::IsOptional;
using Platform::detail::IsTimePoint;

// The words for a C++ type in a message: "a 32-bit signed integer", "a text".
template <class T> std::string DescribeType() {
    if constexpr (Integer<T>)
        return std::string("a ") + std::to_string(sizeof(T) * 8) + (std::is_signed_v<T> ? "-bit signed" : "-bit unsigned") + " integer";
    else if constexpr (std::is_same_v<T, bool>) return "a bool";
    else if constexpr (std::is_floating_point_v<T>) return "a floating-point number";
    else if constexpr (std::is_same_v<T, Platform::DateTime>) return "a DateTime";
    else if constexpr (std::is_same_v<T, Platform::TimeSpan>) return "a TimeSpan";
    else if constexpr (std::is_same_v<T, Platform::Guid>) return "a Guid";
    else if constexpr (IsTimePoint<T>::value) return "a point in time";
    else if constexpr (IsDuration<T>::value) return "a duration";
    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return "a byte array";
    else return "a text";
}

inline bool IsIntegerKind(Platform::TypeCode code) noexcept {
    using Platform::TypeCode;
    switch (code) {
    case TypeCode::UInt8:
    case TypeCode::Int16:
    case TypeCode::UInt16:
    case TypeCode::Int32:
    case TypeCode::UInt32:
    case TypeCode::Int64:
    case TypeCode::UInt64: return true;
    default: return false;
    }
}

[[noreturn]] inline void ThrowWrongKind(std::u16string_view where, const Platform::Object& box, const std::string& wanted) {
    Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, Platform::String(where) + Platform::String(u" holds ") +
                                                             Platform::type_code_name(Platform::type_code(box)) +
                                                             Platform::String::FromUtf8(", which does not convert to " + wanted));
}

// The integer in an integer box of any kind, if it fits T.
template <Integer T> T IntegerFrom(const Platform::Object& box, std::u16string_view where) {
    using Platform::TypeCode;
    using Platform::unbox_value;
    const TypeCode code = Platform::type_code(box);
    if (code == TypeCode::UInt64) {
        const uint64_t value = unbox_value<uint64_t>(box);
        if (std::in_range<T>(value)) return static_cast<T>(value);
    } else {
        int64_t value = 0;
        switch (code) {
        case TypeCode::UInt8: value = unbox_value<uint8_t>(box); break;
        case TypeCode::Int16: value = unbox_value<int16_t>(box); break;
        case TypeCode::UInt16: value = unbox_value<uint16_t>(box); break;
        case TypeCode::Int32: value = unbox_value<int32_t>(box); break;
        case TypeCode::UInt32: value = unbox_value<uint32_t>(box); break;
        case TypeCode::Int64: value = unbox_value<int64_t>(box); break;
        default: ThrowWrongKind(where, box, DescribeType<T>());
        }
        if (std::in_range<T>(value)) return static_cast<T>(value);
    }
    Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(where) + Platform::String(u" holds ") + Platform::to_string(box) +
                                                        Platform::String::FromUtf8(", which does not fit " + DescribeType<T>()));
}

// The value of a non-null box as T; where names the value in messages ("Age").
template <class T> T FromBox(const Platform::Object& box, std::u16string_view where) {
    using Platform::TypeCode;
    using Platform::unbox_value;
    const TypeCode code = Platform::type_code(box);
    if constexpr (Integer<T>) {
        return IntegerFrom<T>(box, where);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (code == TypeCode::Boolean) return unbox_value<bool>(box);
        if (code == TypeCode::UInt64) return unbox_value<uint64_t>(box) != 0;
        if (IsIntegerKind(code)) return IntegerFrom<int64_t>(box, where) != 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (code == TypeCode::Double) return static_cast<T>(unbox_value<double>(box));
        if (code == TypeCode::Single) return static_cast<T>(unbox_value<float>(box));
    } else if constexpr (std::is_same_v<T, Platform::DateTime>) {
        if (code == TypeCode::DateTime) return unbox_value<Platform::DateTime>(box);
        if (IsIntegerKind(code)) return Platform::DateTime{IntegerFrom<int64_t>(box, where)};  // stored as ticks
    } else if constexpr (IsTimePoint<T>::value) {
        const Platform::ticks sinceEpoch = Platform::to_time_point(FromBox<Platform::DateTime>(box, where)).time_since_epoch();
        return T(Platform::detail::DurationOfTicks<typename T::duration>(sinceEpoch.count()));
    } else if constexpr (IsDuration<T>::value) {
        return Platform::detail::DurationOfTicks<T>(FromBox<Platform::TimeSpan>(box, where).Duration);
    } else if constexpr (std::is_same_v<T, Platform::TimeSpan>) {
        if (code == TypeCode::TimeSpan) return unbox_value<Platform::TimeSpan>(box);
        if (IsIntegerKind(code)) return Platform::TimeSpan{IntegerFrom<int64_t>(box, where)};  // stored as ticks
    } else if constexpr (std::is_same_v<T, Platform::String> || std::is_same_v<T, std::u16string> || std::is_same_v<T, std::string>) {
        if (code == TypeCode::String) {
            Platform::String text = unbox_value<Platform::String>(box);
            if constexpr (std::is_same_v<T, std::string>) return text.ToUtf8();
            else return T(text.view());
        }
    } else {
        return unbox_value<T>(box);
    }
    ThrowWrongKind(where, box, DescribeType<T>());
}

// How a value read by position is named in messages: "the value at position 2".
inline std::u16string PositionName(uint32_t position) {
    std::u16string name(u"the value at position ");
    for (char digit : std::to_string(position)) name += static_cast<char16_t>(digit);
    return name;
}

// The integer of a payload of an integer kind, as a 64-bit signed or (UInt64) unsigned value.
template <Integer T> bool IntegerFromPayload(const Platform::abi::BoxPayload& payload, T& result) {
    using Platform::abi::TypeCode;
    int64_t value = 0;
    switch (payload.type) {
    case TypeCode::UInt8: value = payload.uint8; break;
    case TypeCode::Int16: value = payload.int16; break;
    case TypeCode::UInt16: value = payload.uint16; break;
    case TypeCode::Int32: value = payload.int32; break;
    case TypeCode::UInt32: value = payload.uint32; break;
    case TypeCode::Int64: value = payload.int64; break;
    case TypeCode::UInt64:
        if (!std::in_range<T>(payload.uint64)) return false;
        result = static_cast<T>(payload.uint64);
        return true;
    default: return false;
    }
    if (!std::in_range<T>(value)) return false;
    result = static_cast<T>(value);
    return true;
}

// The text of a String payload: the string that holds it (a payload of
// IPersistentState3::GetValuesAt), or its characters (a cell of IDatabase3::ReadCells, whose text
// is borrowed). Nothing is asked of the string until a conversion needs the text.
struct PayloadText {
    const Platform::String* held = nullptr;
    std::u16string_view borrowed;

    PayloadText(const Platform::String& text) : held(&text) {}  // NOLINT: a String is such a text
    explicit PayloadText(std::u16string_view text) : borrowed(text) {}

    std::u16string_view Chars() const { return held ? held->view() : borrowed; }
    Platform::String ToString() const { return held ? *held : Platform::String(borrowed); }
};

// The box a payload would be read out of: for a String, one of text.
inline Platform::Object BoxOfPayload(const Platform::abi::BoxPayload& payload, const PayloadText& text) {
    if (payload.type != Platform::abi::TypeCode::String) return Platform::detail::MakeBox(payload);
    return Platform::box_value(text.ToString());
}

// The value of a payload read out of one of the platform's boxes (IPersistentState3::GetValuesAt)
// or of a read's cell (IDatabase3::ReadCells) as T, by FromBox's rules: the common kinds convert
// in place, and everything else, every failure among them too, goes through a box made of the
// payload, so that the result and the failure are FromBox's own. text is the payload's text, if
// it has one; where() names the value in messages, and is asked for only to make one.
template <class T, class Where> T FromPayload(const Platform::abi::BoxPayload& payload, const PayloadText& text, Where&& where) {
    using Platform::abi::TypeCode;
    if constexpr (Integer<T>) {
        if (T value{}; IntegerFromPayload(payload, value)) return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (payload.type == TypeCode::Boolean) return payload.boolean;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (payload.type == TypeCode::Double) return static_cast<T>(payload.float64);
        if (payload.type == TypeCode::Single) return static_cast<T>(payload.single);
    } else if constexpr (std::is_same_v<T, Platform::String>) {
        if (payload.type == TypeCode::String) return text.ToString();
    } else if constexpr (std::is_same_v<T, std::u16string>) {
        if (payload.type == TypeCode::String) return T(text.Chars());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (payload.type == TypeCode::String) return Platform::detail::ToUtf8(text.Chars());
    }
    return FromBox<T>(BoxOfPayload(payload, text), where());
}

}  // namespace MorvaneData::Storage::detail
