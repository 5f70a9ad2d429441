// The shared task scheduler: one process-wide pool of worker threads taking work items from one
// queue in the order they were scheduled.
//
// Model. The pool has a base size (the hardware's concurrency, at least 2) and starts its
// threads only as work arrives: an item is queued, and a worker is started when the queued items
// outnumber the idle workers and the pool is below its allowance. The allowance is the base size
// plus the number of running items marked mayBlock (capped at three times the base size), so an
// item that may wait on a lock or a file lets another worker serve the queue meanwhile, and work
// that blocks can never starve the rest. On top of that allowance, every worker blocked in a
// wait for another operation's end (SchedulerWaitBegins) adds one thread, with no cap: a waiter
// runs no other queued work itself, so without its extra thread the work it waits for could be
// left queued behind it for ever. A worker started beyond the base size ends after
// standing idle for a while. At process exit or when the library is unloaded, a static
// destructor stops the pool: queued items are released without running, running ones finish,
// and every worker is joined, except the one the destructor may itself be running on, which is
// detached instead of waiting for itself.
//
// Locking: one mutex guards the queue and the counts. Items run, and are released, outside it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/abi_async.h"

namespace Platform::abi {
namespace {

constexpr auto kSurplusIdleTime = std::chrono::seconds(10);

class Scheduler {
public:
    Scheduler() : m_base(std::max(2u, std::thread::hardware_concurrency())) {}

    ~Scheduler() {
        std::deque<Entry> dropped;
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_queue);
            workers.swap(m_workers);
            for (std::thread& t : m_finished) workers.push_back(std::move(t));
            m_finished.clear();
        }
        m_wake.notify_all();
        m_idle.notify_all();
        for (Entry& e : dropped) e.item->Release();
        for (std::thread& t : workers) {
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else if (t.joinable()) t.join();
        }
    }

    HRESULT Schedule(IWorkItem* item, bool mayBlock) noexcept {
        std::vector<std::thread> reap;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return RO_E_CLOSED;
            try {
                m_queue.push_back(Entry{item, mayBlock});
            } catch (...) {
                return E_OUTOFMEMORY;
            }
            item->AddRef();
            reap.swap(m_finished);
            if (!StartWorkersIfNeeded()) {
                if (m_threads == 0) {  // nobody will ever take it
                    m_queue.pop_back();
                    item->Release();
                    return E_OUTOFMEMORY;
                }
            }
        }
        m_wake.notify_one();
        for (std::thread& t : reap) t.join();
        return S_OK;
    }

    void Hold() noexcept {
        std::lock_guard lock(m_mutex);
        ++m_holds;
    }
    void Release() noexcept {
        {
            std::lock_guard lock(m_mutex);
            if (m_holds > 0) --m_holds;
            if (m_holds == 0) StartWorkersIfNeeded();
        }
        m_wake.notify_all();
        m_idle.notify_all();
    }
    void WaitBegins() noexcept {
        if (!t_isWorker) return;
        std::lock_guard lock(m_mutex);
        ++m_waiters;
        StartWorkersIfNeeded();
    }
    void WaitEnds() noexcept {
        if (!t_isWorker) return;
        std::lock_guard lock(m_mutex);
        --m_waiters;
    }
    void Limits(uint32_t* base, uint32_t* cap) const noexcept {
        if (base) *base = m_base;
        if (cap) *cap = m_base + 3 * m_base;
    }
    void Drain() noexcept {
        if (t_isWorker) return;
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_stopping || (m_running == 0 && (m_queue.empty() || m_holds > 0)); });
    }

private:
    struct Entry {
        IWorkItem* item;
        bool mayBlock;
    };

    uint32_t Allowance() const noexcept { return m_base + std::min(m_blocking, 3 * m_base) + m_waiters; }

    // Under the lock. False when a thread was needed and could not be started.
    bool StartWorkersIfNeeded() noexcept {
        if (m_holds > 0) return true;
        while (m_queue.size() > m_waiting && m_threads < Allowance()) {
            try {
                m_workers.emplace_back([this] { Work(); });
            } catch (...) {
                return false;
            }
            ++m_threads;
            ++m_waiting;  // counts as idle until it takes an item
        }
        return true;
    }

    void Work() noexcept {
        t_isWorker = true;
        std::unique_lock lock(m_mutex);
        for (;;) {
            bool timedOut = false;
            while (!m_stopping && (m_queue.empty() || m_holds > 0)) {
                if (m_threads > m_base) {
                    if (m_wake.wait_for(lock, kSurplusIdleTime) == std::cv_status::timeout) {
                        timedOut = true;
                        break;
                    }
                } else {
                    m_wake.wait(lock);
                }
            }
            if (m_stopping) break;
            if (timedOut && (m_queue.empty() || m_holds > 0) && m_threads > m_base) {
                Retire();
                return;
            }
            if (m_queue.empty() || m_holds > 0) continue;
            Entry entry = m_queue.front();
            m_queue.pop_front();
            --m_waiting;
            ++m_running;
            if (entry.mayBlock) {
                ++m_blocking;
                StartWorkersIfNeeded();  // the allowance just grew
            }
            lock.unlock();
            entry.item->Invoke();
            entry.item->Release();
            lock.lock();
            if (entry.mayBlock) --m_blocking;
            --m_running;
            ++m_waiting;
            if (m_running == 0) m_idle.notify_all();
        }
        --m_waiting;
        --m_threads;
    }

    // Under the lock: this worker leaves the pool; the next Schedule (or the destructor) joins it.
    void Retire() noexcept {
        --m_waiting;
        --m_threads;
        auto self = std::find_if(m_workers.begin(), m_workers.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != m_workers.end()) {
            try {
                m_finished.push_back(std::move(*self));
            } catch (...) {
                self->detach();
            }
            m_workers.erase(self);
        }
    }

    static thread_local bool t_isWorker;

    const uint32_t m_base;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // an item was queued, the hold ended, or the pool stops
    std::condition_variable m_idle;  // nothing is running any more
    std::deque<Entry> m_queue;
    std::vector<std::thread> m_workers;
    std::vector<std::thread> m_finished;  // retired workers not yet joined
    uint32_t m_threads = 0;               // workers alive
    uint32_t m_waiting = 0;               // workers not running an item
    uint32_t m_running = 0;               // items running
    uint32_t m_blocking = 0;              // items running that may block
    uint32_t m_waiters = 0;               // workers blocked until another operation ends
    uint32_t m_holds = 0;
    bool m_stopping = false;
};

thread_local bool Scheduler::t_isWorker = false;

Scheduler g_scheduler;

}  // namespace

HRESULT PlatformScheduleWork(IWorkItem* item, bool mayBlock) noexcept {
    if (!item) return E_POINTER;
    return g_scheduler.Schedule(item, mayBlock);
}

void PlatformSchedulerHold() noexcept { g_scheduler.Hold(); }
void PlatformSchedulerRelease() noexcept { g_scheduler.Release(); }
void PlatformSchedulerDrain() noexcept { g_scheduler.Drain(); }
void PlatformSchedulerLimits(uint32_t* baseSize, uint32_t* mayBlockCap) noexcept { g_scheduler.Limits(baseSize, mayBlockCap); }

namespace detail {
void SchedulerWaitBegins() noexcept { g_scheduler.WaitBegins(); }
void SchedulerWaitEnds() noexcept { g_scheduler.WaitEnds(); }
}  // namespace detail

}  // namespace Platform::abi
