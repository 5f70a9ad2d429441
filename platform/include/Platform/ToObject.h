// detail::ToObject: the one conversion of a plain C++ value into an Object, behind every member
// that takes values as they come (Vector<Object>::Of, PersistentState::Set, the parameters and
// members of typed records). An Object is itself; an empty std::optional is null; a
// std::chrono time point is a DateTime box and a duration a TimeSpan box, each rounded down to
// the tick (100 ns); a std::vector<uint8_t> is a byte array; texts and the other scalars box as
// box_value boxes them, so a narrow text is UTF-8 text and never a Boolean, and a pointer that
// is not a text does not compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "Platform/Object.h"
#include "Platform/Time.h"

namespace Platform::detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Points in time and durations of std::chrono, stored as DateTime and TimeSpan ticks.
template <class T> struct IsTimePoint : std::false_type {};
template <class D> struct IsTimePoint<std::chrono::sys_time<D>> : std::true_type {};
template <class T> struct IsDuration : std::false_type {};
template <class R, class P> struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Integers that convert by value (bool and the character types are kinds of their own).
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class V> Object ToObject(const V& value);

// Kept out of line: inlined, GCC's sanitizer builds see the payload of an empty optional as
// read (a false "may be used uninitialized"), though it is read only when present.
template <class V> [[gnu::noinline]] Object OptionalToObject(const std::optional<V>& value) {
    if (!value.has_value()) return Object();
    return ToObject(value.value());
}

/// The value as an Object (see the top of this file). Throws as box_value does: ill-formed
/// UTF-8 text is HResultError(E_INVALIDARG) "invalid UTF-8 at byte N"; a time point no
/// DateTime holds, and a duration no TimeSpan holds, is E_BOUNDS.
template <class V> Object ToObject(const V& value) {
    if constexpr (std::is_convertible_v<const V&, Object>) return Object(value);
    else if constexpr (IsOptional<V>::value) return OptionalToObject(value);
    else if constexpr (IsTimePoint<V>::value) return box_value(from_time_point(value));
    else if constexpr (IsDuration<V>::value) return box_value(TimeSpanOf(value));
    else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) return box_value(std::span<const uint8_t>(value));
    else if constexpr (std::is_same_v<V, int8_t>) return box_value(static_cast<int16_t>(value));  // no Int8 box
    else if constexpr (Integer<V> && std::is_signed_v<V> && sizeof(V) == 4) return box_value(static_cast<int32_t>(value));
    else if constexpr (Integer<V> && std::is_unsigned_v<V> && sizeof(V) == 8) return box_value(static_cast<uint64_t>(value));
    else return box_value(value);
}

}  // namespace Platform::detail
