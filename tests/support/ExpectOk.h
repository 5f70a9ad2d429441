// EXPECT_OK(result): the ResultInfo is there and reports no error; a failure shows its code,
// source and message. Further text can be streamed in, as with any EXPECT_.
#pragma once

#include <gtest/gtest.h>

#include "MorvaneData/Storage.h"

namespace MorvaneTest {

inline ::testing::AssertionResult IsOk(const char* expression, const MorvaneData::Storage::ResultInfo& result) {
    if (!result) return ::testing::AssertionFailure() << expression << " is a null ResultInfo";
    if (!result.HasError()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expression << " failed: " << result.ErrorCode() << " " << result.ErrorSource().ToUtf8() << " | "
                                         << result.ErrorMessage().ToUtf8();
}

}  // namespace MorvaneTest

#define EXPECT_OK(result) EXPECT_PRED_FORMAT1(::MorvaneTest::IsOk, result)
