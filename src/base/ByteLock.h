// A lock in one byte, for critical sections of a few loads and stores in objects made by the
// hundred thousand or taken on every value (a std::mutex is 40 bytes and a call into the C
// library each way). Uncontended it costs one atomic exchange and one store; contended, the
// waiter yields, since the holder is a few instructions from letting go. Meets Lockable, for
// std::lock_guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace MorvaneData::Storage::impl {

class ByteLock {
public:
    ByteLock() noexcept = default;
    ByteLock(const ByteLock&) = delete;
    ByteLock& operator=(const ByteLock&) = delete;

    void lock() noexcept {
        while (m_locked.exchange(1, std::memory_order_acquire) != 0)
            while (m_locked.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
    void unlock() noexcept { m_locked.store(0, std::memory_order_release); }

private:
    std::atomic<uint8_t> m_locked{0};
};
static_assert(sizeof(ByteLock) == 1);

}  // namespace MorvaneData::Storage::impl
