// DateTime ticks and std::chrono time points: exact both ways over the whole range both sides
// hold, rounding down for finer units, and a clear refusal past the ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "Platform/Platform.h"
#include "support/Hresult.h"

namespace {

using namespace std::chrono;
using Platform::DateTime;
using Platform::from_time_point;
using Platform::ticks;
using Platform::to_time_point;

// A tick is 100 ns and tick 0 is 1601-01-01, so this is 134,774 days of 864,000,000,000 ticks.
constexpr int64_t kUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in DateTime ticks

TEST(Time, EpochsAndCalendarDatesLineUp) {
    struct Case {
        sys_days day;
        int64_t universal;
    };
    // The count is signed: year 1 lies before tick 0 and is negative.
    const Case cases[] = {
        {sys_days{year{1601} / January / 1}, 0},
        {sys_days{year{1970} / January / 1}, kUnixEpoch},
        {sys_days{year{2000} / March / 1}, 125'963'424'000'000'000},
        {sys_days{year{1} / January / 1}, -504'911'232'000'000'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_time_point(c.day).UniversalTime, c.universal);
        EXPECT_EQ(to_time_point(DateTime{c.universal}), sys_time<ticks>(c.day));
    }
}

TEST(Time, EveryTickSurvivesTheRoundTrip) {
    // The last value is the smallest that converts: a time point counts from 1970, so kUnixEpoch
    // is subtracted, and any lower value would leave the range of int64_t.
    const int64_t values[] = {0,
                              1,
                              -1,
                              kUnixEpoch,
                              kUnixEpoch - 1,
                              132'000'000'000'000'001,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min() + kUnixEpoch};
    for (int64_t v : values) EXPECT_EQ(from_time_point(to_time_point(DateTime{v})).UniversalTime, v) << v;
}

TEST(Time, FinerUnitsRoundDownToTheTickAtOrBefore) {
    // 199 ns is 1.99 ticks and gives 1. Below, -1 ns gives -1 and not 0, since rounding goes down
    // rather than toward zero, and -100 ns is exactly -1.
    EXPECT_EQ(from_time_point(sys_time<nanoseconds>(nanoseconds(199))).UniversalTime, kUnixEpoch + 1);
    EXPECT_EQ(from_time_point(sys_time<nanoseconds>(nanoseconds(-1))).UniversalTime, kUnixEpoch - 1);
    EXPECT_EQ(from_time_point(sys_time<nanoseconds>(nanoseconds(-100))).UniversalTime, kUnixEpoch - 1);
    EXPECT_EQ(from_time_point(sys_time<nanoseconds>(nanoseconds::min())).UniversalTime,
              kUnixEpoch + floor<ticks>(nanoseconds::min()).count());
    auto now = system_clock::now();
    // The system clock may be finer than a tick, so the round trip is compared with the floored
    // time.
    EXPECT_EQ(to_time_point(from_time_point(now)), floor<ticks>(now));
}

TEST(Time, PointsNoDateTimeHoldsAreRefused) {
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, (void)to_time_point(DateTime{std::numeric_limits<int64_t>::min()}));
    // One tick below the smallest value that converts, so the refusal begins exactly there.
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, (void)to_time_point(DateTime{std::numeric_limits<int64_t>::min() + kUnixEpoch - 1}));
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, (void)from_time_point(sys_time<ticks>(ticks::max())));
    // Here the change from seconds to ticks already overflows, before the epoch is added.
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, (void)from_time_point(sys_time<seconds>(seconds::max())));
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, (void)from_time_point(sys_time<seconds>(seconds::min())));
    // The lowest time point still fits, because adding the epoch moves it up.
    EXPECT_EQ(from_time_point(sys_time<ticks>(ticks::min())).UniversalTime, std::numeric_limits<int64_t>::min() + kUnixEpoch);
}

// A duration boxes as the ticks at or before it, in every unit; one that no TimeSpan holds is
// refused, never wrapped around.
TEST(Time, DurationsBoxAsTheirTicksOrAreRefused) {
    auto boxed = [](auto duration) { return Platform::unbox_value<Platform::TimeSpan>(Platform::detail::ToObject(duration)).Duration; };
    EXPECT_EQ(boxed(-90s), -900'000'000);
    EXPECT_EQ(boxed(nanoseconds(-1)), -1);
    EXPECT_EQ(boxed(nanoseconds(199)), 1);
    EXPECT_EQ(boxed(ticks::min()), std::numeric_limits<int64_t>::min());
    // This is -25 ns, a quarter of a tick below zero, so it floors to -1.
    EXPECT_EQ(boxed(duration<double>(-0.25e-7)), -1);
    EXPECT_EQ(boxed(days(1)), 864'000'000'000);
    // A TimeSpan ends near 9.22e18 ticks: 1e12 seconds are 1e19 and 30,000 years about 9.47e18.
    // NaN compares false with every bound, so a test for "too large or too small" alone would let
    // it through. The unary plus turns each lambda into the same function pointer type, which the
    // braced list needs.
    for (auto refuse :
         {+[] { (void)Platform::detail::ToObject(seconds(1'000'000'000'000)); }, +[] { (void)Platform::detail::ToObject(seconds::min()); },
          +[] { (void)Platform::detail::ToObject(years(30'000)); }, +[] { (void)Platform::detail::ToObject(duration<double>(1e300)); },
          +[] { (void)Platform::detail::ToObject(duration<double>(std::numeric_limits<double>::quiet_NaN())); }})
        EXPECT_HRESULT(Platform::abi::E_BOUNDS, refuse());
}

}  // namespace
