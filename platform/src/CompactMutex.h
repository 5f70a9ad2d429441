// A mutex in one 32-bit word, for objects made by the hundred thousand (a vector per read row)
// whose critical sections are a few loads and stores: std::mutex would be 40 bytes of each.
// Uncontended, lock and unlock are one atomic operation each; a contended lock spins briefly,
// then sleeps on the word (futex) until an unlock that saw waiters wakes one.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform::impl {

class CompactMutex {
public:
    CompactMutex() noexcept = default;
    CompactMutex(const CompactMutex&) = delete;
    CompactMutex& operator=(const CompactMutex&) = delete;

    void lock() noexcept {
        uint32_t state = kFree;
        if (m_state.compare_exchange_strong(state, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
        LockContended();
    }

    void unlock() noexcept {
        if (m_state.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) m_state.notify_one();
    }

private:
    static constexpr uint32_t kFree = 0, kLocked = 1, kLockedWithWaiters = 2;

    void LockContended() noexcept {
        for (int spin = 0; spin < 64; ++spin) {
            uint32_t state = kFree;
            if (m_state.load(std::memory_order_relaxed) == kFree &&
                m_state.compare_exchange_weak(state, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
        // From here on the word says someone may be waiting, so the holder's unlock wakes one.
        while (m_state.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree)
            m_state.wait(kLockedWithWaiters, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> m_state{kFree};
};

}  // namespace Platform::impl
