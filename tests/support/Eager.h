// A coroutine type for tests that co_await an operation: it starts at once and runs to its end
// on whichever thread resumes it, with nothing to wait for or destroy afterwards.
#pragma once

#include <coroutine>
#include <exception>

namespace MorvaneTest {

struct Eager {
    struct promise_type {
        Eager get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

}  // namespace MorvaneTest
