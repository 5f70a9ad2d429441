// EXPECT_HRESULT(code, statement): the statement throws Platform::HResultError with that code.
#pragma once

#include <gtest/gtest.h>

#include "Platform/Error.h"

// The do/while (0) makes the macro a single statement that takes a semicolon. Both codes are
// compared as uint32_t, so -2147467259 equals 0x80004005. Exceptions of other types pass through
// to the test, and a mismatch is recorded without ending it.
#define EXPECT_HRESULT(expected, statement)                                                                 \
    do {                                                                                                    \
        try {                                                                                               \
            statement;                                                                                      \
            ADD_FAILURE() << #statement " did not throw";                                                   \
        } catch (const Platform::HResultError& error_) {                                                    \
            EXPECT_EQ(static_cast<uint32_t>(error_.code()), static_cast<uint32_t>(expected)) << #statement; \
        }                                                                                                   \
    } while (0)
