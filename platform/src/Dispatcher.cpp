// Dispatchers: a queue of work items that one thread owns and pumps.
//
// Model. PlatformInstallDispatcher gives the calling thread a queue; the thread keeps one
// reference in a thread-local slot and anyone posting to it (an operation whose completion
// handler was registered on that thread) holds another. Items run only when the owning thread
// calls RunPending or RunWait, one after another, in the order they were posted; each call runs
// the items that were queued when it began, so an item that posts again does not keep the
// pump busy forever. When the owner uninstalls the queue (or ends), the queue is closed: the
// items in it are released without running and later posts are refused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "Platform/abi_async.h"
#include "Platform/implements.h"

namespace Platform::abi {
namespace {

constexpr GUID IID_DispatcherQueue{0x5A0C93E1, 0x2B7F, 0x4C18, {0x9E, 0x43, 0x61, 0x0D, 0xA2, 0x7C, 0x38, 0xB5}};

class DispatcherQueue final : public impl::UnknownImplements<DispatcherQueue, IUnknown> {
public:
    static constexpr GUID InterfaceIid = IID_DispatcherQueue;

    HRESULT Post(IWorkItem* item) noexcept {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return RO_E_CLOSED;
            try {
                m_items.push_back(item);
            } catch (...) {
                return E_OUTOFMEMORY;
            }
            item->AddRef();
        }
        m_posted.notify_one();
        return S_OK;
    }

    uint32_t Run(bool wait, uint32_t timeoutMs) noexcept {
        std::deque<IWorkItem*> batch;
        {
            std::unique_lock lock(m_mutex);
            if (wait) m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_items.empty() || m_closed; });
            batch.swap(m_items);
        }
        uint32_t ran = 0;
        for (IWorkItem* item : batch) {
            if (!IsClosed()) {  // an item may have uninstalled the dispatcher
                item->Invoke();
                ++ran;
            }
            item->Release();
        }
        return ran;
    }

    void Close() noexcept {
        std::deque<IWorkItem*> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            dropped.swap(m_items);
        }
        m_posted.notify_all();
        for (IWorkItem* item : dropped) item->Release();
    }

private:
    friend class impl::UnknownImplements<DispatcherQueue, IUnknown>;
    ~DispatcherQueue() = default;
    bool IsClosed() noexcept {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<IWorkItem*> m_items;
    bool m_closed = false;
};

// The calling thread's queue; a thread that ends with one installed drops it.
struct ThreadSlot {
    DispatcherQueue* queue = nullptr;
    ~ThreadSlot() { Uninstall(); }
    void Uninstall() noexcept {
        if (DispatcherQueue* q = std::exchange(queue, nullptr)) {
            q->Close();
            q->Release();
        }
    }
};
thread_local ThreadSlot t_slot;

}  // namespace

namespace detail {

IUnknown* CurrentDispatcher() noexcept {
    DispatcherQueue* q = t_slot.queue;
    if (q) q->AddRef();
    return q;
}

HRESULT PostToDispatcher(IUnknown* dispatcher, IWorkItem* item) noexcept {
    if (!dispatcher || !item) return E_POINTER;
    // Only the queues made here are ever handed out by CurrentDispatcher.
    return static_cast<DispatcherQueue*>(dispatcher)->Post(item);
}

}  // namespace detail

// Installing again on a thread that has a dispatcher keeps the one it has.
HRESULT PlatformInstallDispatcher() noexcept {
    if (t_slot.queue) return S_FALSE;
    auto* q = new (std::nothrow) DispatcherQueue();
    if (!q) return E_OUTOFMEMORY;
    t_slot.queue = q;
    return S_OK;
}

namespace {
// The queue stays alive through the run even if an item uninstalls it.
uint32_t RunQueue(bool wait, uint32_t timeoutMs) noexcept {
    DispatcherQueue* q = t_slot.queue;
    if (!q) return 0;
    q->AddRef();
    uint32_t ran = q->Run(wait, timeoutMs);
    q->Release();
    return ran;
}
}  // namespace

uint32_t PlatformRunDispatcherPending() noexcept { return RunQueue(false, 0); }
uint32_t PlatformRunDispatcherWait(uint32_t timeoutMs) noexcept { return RunQueue(true, timeoutMs); }

void PlatformUninstallDispatcher() noexcept { t_slot.Uninstall(); }

bool PlatformHasDispatcher() noexcept { return t_slot.queue != nullptr; }

}  // namespace Platform::abi
