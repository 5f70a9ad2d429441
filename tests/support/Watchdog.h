// Ends the test program when a test hangs: a test that could deadlock arms one for its own run.
// The deadline only tells a hang from progress (it is far beyond any honest run); nothing is
// timed by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace MorvaneTest {

class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds deadline = std::chrono::seconds(180))
        : m_what(std::move(what)), m_thread([this, deadline] { Watch(deadline); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(std::chrono::seconds deadline) {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, deadline, [&] { return m_done; })) return;
        std::fprintf(stderr, "HANG: %s did not finish\n", m_what.c_str());
        std::fflush(stderr);
        std::_Exit(3);
    }

    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;  // last: it reads the fields above
};

}  // namespace MorvaneTest
