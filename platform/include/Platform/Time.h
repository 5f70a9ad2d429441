// DateTime and std::chrono: a DateTime counts 100-nanosecond ticks since 1601-01-01 00:00 UTC;
// std::chrono::sys_time counts from 1970-01-01 UTC. The conversions shift by the ticks between
// the two epochs and keep every tick, over the whole range that both sides can hold (far wider
// than system_clock's nanosecond time points, which end in 2262).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "Platform/Error.h"
#include "Platform/Object.h"

namespace Platform {

/// The unit of DateTime and TimeSpan: 100 nanoseconds.
using ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

namespace detail {
// Ticks from 1601-01-01 to 1970-01-01 UTC (369 years, 89 of them leap years).
inline constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;

[[noreturn]] inline void ThrowTimeOutOfRange() {
    ThrowHResult(abi::E_BOUNDS,
                 String(u"The point in time is outside the range that DateTime and std::chrono::sys_time<ticks> can both hold."));
}

__extension__ typedef __int128 WideCount;

// count times Factor, rounded down (toward the earlier time for negative counts as well), in
// 128 bits: a count of 64 bits times a factor of 64 bits fits, where scaling in the count's own
// type would wrap around.
template <class Factor, class Rep> WideCount ScaledDown(Rep count) noexcept {
    static_assert(std::is_integral_v<Rep> && sizeof(Rep) <= sizeof(int64_t), "a duration of at most 64-bit counts");
    WideCount scaled = static_cast<WideCount>(count) * static_cast<WideCount>(Factor::num);
    WideCount quotient = scaled / Factor::den;
    if (scaled % Factor::den != 0 && scaled < 0) --quotient;
    return quotient;
}

template <class Rep> bool Holds(WideCount value) noexcept {
    return value >= std::numeric_limits<Rep>::min() && value <= std::numeric_limits<Rep>::max();
}
}  // namespace detail

/// The point in time of value, as ticks since 1970-01-01 UTC. A DateTime earlier than the
/// earliest such time point (some 29,000 years before 1970) throws HResultError(E_BOUNDS).
inline std::chrono::sys_time<ticks> to_time_point(DateTime value) {
    int64_t sinceUnixEpoch = 0;
    if (__builtin_sub_overflow(value.UniversalTime, detail::kUnixEpochTicks, &sinceUnixEpoch)) detail::ThrowTimeOutOfRange();
    return std::chrono::sys_time<ticks>(ticks(sinceUnixEpoch));
}

/// The DateTime of a time point of any integer duration; a finer unit than ticks is rounded
/// down to the tick at or before it. A time point that no DateTime holds throws
/// HResultError(E_BOUNDS).
// clang-format off
template <class D>
    requires std::is_integral_v<typename D::rep>
DateTime from_time_point(std::chrono::sys_time<D> point) {
    using ToTicks = std::ratio_divide<typename D::period, ticks::period>;  // ticks per unit of D
    const detail::WideCount universal = detail::ScaledDown<ToTicks>(point.time_since_epoch().count()) + detail::kUnixEpochTicks;
    if (!detail::Holds<int64_t>(universal)) detail::ThrowTimeOutOfRange();
    return DateTime{static_cast<int64_t>(universal)};
}
// clang-format on

namespace detail {
/// The TimeSpan of a duration of any unit, rounded down to the tick at or before it, as
/// from_time_point rounds. A duration that no TimeSpan holds (or a count that is not a number)
/// throws HResultError(E_BOUNDS): scaling it in its own type would wrap around.
template <class R, class P> TimeSpan TimeSpanOf(std::chrono::duration<R, P> value) {
    if constexpr (std::is_floating_point_v<R>) {
        const long double count = std::floor(std::chrono::duration<long double, ticks::period>(value).count());
        if (!(count >= -0x1p63L && count < 0x1p63L))
            ThrowHResult(abi::E_BOUNDS, String(u"The duration is outside the range that a TimeSpan holds."));
        return TimeSpan{static_cast<int64_t>(count)};
    } else {
        using ToTicks = std::ratio_divide<P, ticks::period>;  // ticks per unit of the duration
        const WideCount quotient = ScaledDown<ToTicks>(value.count());
        if (!Holds<int64_t>(quotient)) ThrowHResult(abi::E_BOUNDS, String(u"The duration is outside the range that a TimeSpan holds."));
        return TimeSpan{static_cast<int64_t>(quotient)};
    }
}

/// The duration D that count ticks round down to, as TimeSpanOf rounds the other way. A count
/// that D's integer count cannot hold (a DateTime after 2262 as nanoseconds, say) throws
/// HResultError(E_BOUNDS): scaling it in D's own type would wrap around.
template <class D> D DurationOfTicks(int64_t count) {
    using Rep = typename D::rep;
    if constexpr (std::is_floating_point_v<Rep>) {
        return std::chrono::floor<D>(ticks(count));
    } else {
        using ToUnits = std::ratio_divide<ticks::period, typename D::period>;  // units of D per tick
        static_assert(sizeof(Rep) <= sizeof(int64_t), "a duration of at most 64-bit counts");
        const WideCount quotient = ScaledDown<ToUnits>(count);
        if (!Holds<Rep>(quotient)) ThrowHResult(abi::E_BOUNDS, String(u"The time is outside the range that the duration asked for holds."));
        return D(static_cast<Rep>(quotient));
    }
}
}  // namespace detail

}  // namespace Platform
