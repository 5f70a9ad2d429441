// The asynchronous operation object: one piece of work run on the shared scheduler, its status
// and its result, compiled once for every result interface. The result is an interface pointer
// of which only the IUnknown members are called here, so one layout serves every result type;
// the operation's interface id is derived at run time from the result id it was made for.
//
// Status machine. An operation is made Started and its work is scheduled at once.
//   - Started, work not begun: Cancel makes it Canceled, final; the work is released unrun.
//   - Started, work running through IAsyncWork2 and not yet committing: Cancel is remembered,
//     the work sees it (get_CancelRequested, BeginCommit false) and the status reads Canceled
//     until the end. The work that then returns E_ASYNC_WORK_CANCELED ends Canceled.
//   - Started, work committing (BeginCommit gave true), or running through IAsyncWork, which
//     cannot learn of a cancel: Cancel does nothing and the status reads Started. A cancel
//     request and the move to committing are decided under the one lock, so at every moment
//     the status says what the end can still be.
//   - The work returned a result: Completed. It returned a failure code: Error with that code
//     (and the message the work left for its thread, given back to whoever asks for results).
//   - A final status never changes; Cancel then does nothing. Close is allowed only in a final
//     status and leaves nothing to ask: every other member but Cancel then fails.
// The completion handler is called exactly once, when the status becomes final or at once when
// it is set after that; a handler set on a thread with a dispatcher is posted to it instead.
//
// Besides the handler, any number of end watchers (IAsyncEnd: blocking waits and registered
// items) learn of the real end, the moment the status becomes final for good; they are told
// after the handler has run and after the worker has let go of the operation, so a waiter that
// drops its last reference on waking finds nothing of the operation held elsewhere.
//
// Progress: the work's reports are spaced (see IAsyncWorkContext) and handed to the progress
// handler on the work's thread under a lock of their own, so calls never overlap; the last
// figures reported are handed over before the end is made final.
//
// Module count: the operation counts in its owner's module only until it ends; the work object
// is released as soon as it has run, and the result counts on its own.
//
// Locking: one mutex guards the state. The work, the handler, the watchers and every release of
// foreign objects run outside it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/abi_async.h"
#include "Platform/implements.h"
#include "Boundary.h"
#include "RuntimeTyped.h"
#include "ErrorReport.h"

namespace Platform::abi {
namespace {

using Result = IInspectable*;
using OperationAbi = IAsyncOperation<Result>;
using HandlerAbi = AsyncOperationCompletedHandler<Result>;

std::atomic<uint32_t> g_nextId{1};
std::atomic<uint32_t> g_waitingThreads{0};
std::atomic<uint64_t (*)()> g_progressClock{nullptr};

uint64_t ProgressClock() noexcept {
    if (auto clock = g_progressClock.load(std::memory_order_acquire)) return clock();
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The spacing of progress calls: at most one per kProgressSpacingMs, and one per 1 % of total.
constexpr uint64_t kProgressSpacingMs = 50;

// Progress figures: done of total, and whether any were given.
struct ProgressFigures {
    uint64_t done = 0;
    uint64_t total = 0;
    bool given = false;
    bool operator==(const ProgressFigures&) const = default;
};

// Outlives the operation, so that the end can be announced after the worker's last reference to
// the operation is gone.
struct EndSignal {
    std::mutex mutex;
    std::condition_variable ended;
    bool hasEnded = false;

    void Set() {
        {
            std::lock_guard lock(mutex);
            hasEnded = true;
        }
        ended.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return hasEnded; });
    }
};

// An item registered by WhenEnded, with the dispatcher it goes to (null: called in place).
struct EndWatcher {
    IWorkItem* item;
    IUnknown* dispatcher;
};

void Notify(std::vector<EndWatcher>& watchers) noexcept {
    for (EndWatcher& watcher : watchers) {
        if (watcher.dispatcher) {
            detail::PostToDispatcher(watcher.dispatcher, watcher.item);  // a dispatcher that is gone drops it
            watcher.dispatcher->Release();
        } else {
            watcher.item->Invoke();
        }
        watcher.item->Release();
    }
    watchers.clear();
}

// A work item of a fixed job: items are the platform's own and count in no module.
template <class Derived> using Item = impl::UnknownImplements<Derived, IWorkItem>;

// Calls a completion handler on the dispatcher it was registered from.
class HandlerCall final : public Item<HandlerCall> {
public:
    HandlerCall(OperationAbi* operation, HandlerAbi* handler, AsyncStatus status) noexcept
        : m_operation(operation), m_handler(handler), m_status(status) {
        m_operation->AddRef();
        m_handler->AddRef();
    }
    ~HandlerCall() {
        m_handler->Release();
        m_operation->Release();
    }
    void Invoke() noexcept override { m_handler->Invoke(m_operation, m_status); }

private:
    OperationAbi* m_operation;
    HandlerAbi* m_handler;
    AsyncStatus m_status;
};

class AsyncOperation;

// What the work is given while it runs (IAsyncWork2): the operation's side of the work's cancel
// and progress. It holds the operation, so a work that keeps it past Run finds nothing freed;
// calls then do nothing.
class WorkContext final : public impl::UnknownImplements<WorkContext, IAsyncWorkContext> {
public:
    explicit WorkContext(AsyncOperation* operation) noexcept;
    ~WorkContext();
    HRESULT get_CancelRequested(bool* requested) noexcept override;
    HRESULT ReportProgress(uint64_t done, uint64_t total) noexcept override;
    HRESULT FlushProgress() noexcept override;
    HRESULT BeginCommit(bool* mayCommit) noexcept override;

private:
    AsyncOperation* m_operation;
};

class AsyncOperation final : public RuntimeTyped<AsyncOperation, OperationAbi, IAsyncInfo, IAsyncEnd, IAsyncProgressSource> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.AsyncOperation";

    // The signal is made by the caller, so that making the operation cannot fail half-way.
    AsyncOperation(const GUID& resultIid, IAsyncWork* work, ModuleCounter* owner, std::shared_ptr<EndSignal> signal) noexcept
        : RuntimeTyped(nullptr),
          m_resultIid(resultIid),
          m_operationIid(DeriveIid(IID_IAsyncOperation_generic, resultIid)),
          m_id(g_nextId.fetch_add(1, std::memory_order_relaxed)),
          m_owner(owner),
          m_work(work),
          m_signal(std::move(signal)) {
        impl::ModuleAddRef(m_owner);
        m_work->AddRef();
        IAsyncWaitGuard* guard = nullptr;
        if (Succeeded(work->QueryInterface(IID_IAsyncWaitGuard, reinterpret_cast<void**>(&guard)))) m_guard = guard;
    }
    ~AsyncOperation() {
        if (m_work) m_work->Release();
        if (m_guard) m_guard->Release();
        for (EndWatcher& watcher : m_watchers) {
            watcher.item->Release();
            if (watcher.dispatcher) watcher.dispatcher->Release();
        }
        impl::ModuleRelease(std::exchange(m_owner, nullptr));
        if (m_result) m_result->Release();
        if (m_handler) m_handler->Release();
        if (m_progress) m_progress->Release();
        if (m_dispatcher) m_dispatcher->Release();
        WindowsDeleteString(m_message);
    }

    // The operation answers its own operation id, derived from its result's, besides IAsyncInfo
    // and IAsyncEnd.
    void* FindRuntimeInterface(const GUID& iid) noexcept {
        if (iid == m_operationIid) return static_cast<OperationAbi*>(this);
        if (iid == IID_IAsyncInfo) return static_cast<IAsyncInfo*>(this);
        if (iid == IID_IAsyncEnd) return static_cast<IAsyncEnd*>(this);
        if (iid == IID_IAsyncProgressSource) return static_cast<IAsyncProgressSource*>(this);
        return nullptr;
    }
    void ListRuntimeInterfaces(GUID* ids) const noexcept {
        ids[0] = m_operationIid;
        ids[1] = IID_IAsyncInfo;
        ids[2] = IID_IAsyncEnd;
        ids[3] = IID_IAsyncProgressSource;
    }

    // ---- IAsyncInfo ----
    HRESULT get_Id(uint32_t* id) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, id, [&] {
            std::lock_guard lock(m_mutex);
            if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
            *id = m_id;
            return S_OK;
        });
    }

    HRESULT get_Status(AsyncStatus* status) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, status, [&] {
            std::lock_guard lock(m_mutex);
            if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
            *status = StatusLocked();
            return S_OK;
        });
    }

    HRESULT get_ErrorCode(HRESULT* errorCode) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, errorCode, [&] {
            std::lock_guard lock(m_mutex);
            if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
            *errorCode = m_phase == Phase::Done && m_final == AsyncStatus::Error ? m_error : S_OK;
            return S_OK;
        });
    }

    HRESULT Cancel() noexcept override {
        IAsyncWork* unrun = nullptr;
        Completion completion;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_phase == Phase::Done || m_phase == Phase::Committing) return S_OK;
            if (m_phase == Phase::Running) {
                m_cancelRequested = true;
                m_cancelWaiting.store(true, std::memory_order_release);
                return S_OK;
            }
            unrun = std::exchange(m_work, nullptr);
            completion = FinishLocked(AsyncStatus::Canceled, S_OK, nullptr, nullptr);
        }
        if (unrun) unrun->Release();
        Fire(completion);
        Announce(completion);
        return S_OK;
    }

    HRESULT Close() noexcept override {
        IInspectable* result = nullptr;
        HSTRING message = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return S_OK;
            if (m_phase != Phase::Done) return Report(E_ILLEGAL_STATE_CHANGE, "Close of an asynchronous operation that has not finished");
            m_closed = true;
            result = std::exchange(m_result, nullptr);
            message = std::exchange(m_message, nullptr);
        }
        if (result) result->Release();
        WindowsDeleteString(message);
        return S_OK;
    }

    // ---- IAsyncOperation ----
    HRESULT put_Completed(HandlerAbi* handler) noexcept override {
        if (!handler) return Report(E_INVALIDARG, "the completion handler is null");
        IUnknown* dispatcher = detail::CurrentDispatcher();
        Completion completion;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_handlerSet) {
                if (dispatcher) dispatcher->Release();
                return m_closed
                           ? Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed")
                           : Report(E_ILLEGAL_DELEGATE_ASSIGNMENT,
                                    "the operation already has its completion handler (one per operation; get() and co_await take it)");
            }
            m_handlerSet = true;
            handler->AddRef();
            m_handler = handler;
            m_dispatcher = dispatcher;
            if (m_phase == Phase::Done) completion = TakeHandlerLocked();
        }
        Fire(completion);
        return S_OK;
    }

    // The handler until it has been called; it is released then, so that a handler holding the
    // operation does not keep both alive.
    HRESULT get_Completed(HandlerAbi** handler) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, handler, [&] {
            std::lock_guard lock(m_mutex);
            if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
            if (m_handler) m_handler->AddRef();
            *handler = m_handler;
            return S_OK;
        });
    }

    HRESULT GetResults(Result* results) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, results, [&] {
            std::lock_guard lock(m_mutex);
            if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
            if (m_phase != Phase::Done)
                return Report(E_ILLEGAL_METHOD_CALL, "GetResults of an asynchronous operation that has not finished");
            if (m_final == AsyncStatus::Error) {
                HSTRING copy = nullptr;
                if (m_message && Succeeded(WindowsDuplicateString(m_message, &copy))) PlatformSetErrorInfo(m_error, copy);
                WindowsDeleteString(copy);
                return m_error;
            }
            if (m_final != AsyncStatus::Completed)
                return Report(E_ILLEGAL_METHOD_CALL, "GetResults of a canceled asynchronous operation: it has no result");
            if (m_result) m_result->AddRef();
            *results = m_result;
            return S_OK;
        });
    }

    // ---- IAsyncProgressSource ----
    HRESULT put_Progress(IAsyncProgressHandler* handler) noexcept override {
        IAsyncProgressHandler* replaced = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
            if (m_phase == Phase::Done) return S_OK;  // no call can come any more
            if (handler) handler->AddRef();
            replaced = std::exchange(m_progress, handler);
        }
        if (replaced) replaced->Release();
        return S_OK;
    }

    // ---- IAsyncWorkContext, through WorkContext ----
    bool CancelWaiting() const noexcept { return m_cancelWaiting.load(std::memory_order_acquire); }

    bool BeginCommit() noexcept {
        std::lock_guard lock(m_mutex);
        if (m_phase == Phase::Committing) return true;
        if (m_phase != Phase::Running || m_cancelRequested) return false;
        m_phase = Phase::Committing;
        return true;
    }

    // Records the figures and hands them on when the spacing allows.
    void ReportProgress(uint64_t done, uint64_t total) noexcept {
        std::lock_guard call(m_progressCall);
        m_reported = {done, total, true};
        if (m_delivered.given) {
            uint64_t now = ProgressClock();
            if (now - m_deliveredAt < kProgressSpacingMs) return;
            uint64_t step = total == 0 ? 1 : std::max<uint64_t>(1, total / 100);
            if (done < m_delivered.done + step && total == m_delivered.total) return;
        }
        DeliverProgress();
    }

    // The last figures reported, when the handler has not had them.
    void FlushProgress() noexcept {
        std::lock_guard call(m_progressCall);
        if (m_reported.given && !(m_reported == m_delivered)) DeliverProgress();
    }

    // ---- IAsyncEnd ----
    HRESULT get_HasEnded(bool* ended) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, ended, [&] {
            std::lock_guard lock(m_mutex);
            if (m_closed) return E_ILLEGAL_METHOD_CALL;
            *ended = m_phase == Phase::Done;
            return S_OK;
        });
    }

    HRESULT WaitForEnd() noexcept override {
        IAsyncWaitGuard* guard = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return E_ILLEGAL_METHOD_CALL;
            if (m_phase == Phase::Done) return S_OK;
            if (m_runner == std::this_thread::get_id())
                return Report(E_ILLEGAL_METHOD_CALL, "a wait for an asynchronous operation on the thread running its work would never end");
            guard = m_guard;
            if (guard) guard->AddRef();
        }
        if (guard) {
            HRESULT allowed = guard->CheckWait();
            guard->Release();
            if (Failed(allowed)) return allowed;
        }
        std::shared_ptr<EndSignal> signal = m_signal;
        g_waitingThreads.fetch_add(1, std::memory_order_relaxed);
        detail::SchedulerWaitBegins();
        signal->Wait();
        detail::SchedulerWaitEnds();
        g_waitingThreads.fetch_sub(1, std::memory_order_relaxed);
        return S_OK;
    }

    HRESULT WhenEnded(IWorkItem* item) noexcept override {
        if (!item) return E_INVALIDARG;
        IUnknown* dispatcher = detail::CurrentDispatcher();
        bool ended = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) {
                if (dispatcher) dispatcher->Release();
                return E_ILLEGAL_METHOD_CALL;
            }
            ended = m_phase == Phase::Done;
            if (!ended) {
                try {
                    m_watchers.push_back({item, dispatcher});
                } catch (...) {
                    if (dispatcher) dispatcher->Release();
                    return E_OUTOFMEMORY;
                }
                item->AddRef();
            }
        }
        if (ended) {
            item->AddRef();
            std::vector<EndWatcher> now{{item, dispatcher}};
            Notify(now);
        }
        return S_OK;
    }

    // On a worker, from the scheduled item, which hands over its reference to the operation:
    // the operation is released here before the end is announced.
    void Execute() noexcept {
        IAsyncWork* work = nullptr;
        IAsyncWork2* cancelable = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_phase == Phase::Pending) {
                work = std::exchange(m_work, nullptr);
                // Work that cannot learn of a cancel is past the point of one as soon as it runs.
                if (Failed(work->QueryInterface(IID_IAsyncWork2, reinterpret_cast<void**>(&cancelable)))) cancelable = nullptr;
                m_phase = cancelable ? Phase::Running : Phase::Committing;
                m_runner = std::this_thread::get_id();
            }
        }
        if (!work) {  // canceled before it began
            Release();
            return;
        }
        IUnknown* raw = nullptr;
        HRESULT hr = S_OK;
        if (cancelable) {
            auto* context = new (std::nothrow) WorkContext(this);
            hr = context ? cancelable->Run(context, &raw) : E_OUTOFMEMORY;
            if (context) context->Release();
            cancelable->Release();
        } else {
            hr = work->Run(&raw);
        }
        HSTRING message = Failed(hr) ? PlatformTakeErrorInfo(hr) : nullptr;
        work->Release();
        FlushProgress();
        IInspectable* result = nullptr;
        if (Succeeded(hr) && raw) {
            HRESULT answered = raw->QueryInterface(m_resultIid, reinterpret_cast<void**>(&result));
            if (Failed(answered)) {
                result = nullptr;
                hr = answered;
            }
        }
        if (raw) raw->Release();
        Completion completion;
        {
            std::lock_guard lock(m_mutex);
            m_runner = std::thread::id();
            AsyncStatus status = Succeeded(hr) ? AsyncStatus::Completed : AsyncStatus::Error;
            if (hr == E_ASYNC_WORK_CANCELED && m_phase == Phase::Running && m_cancelRequested) {
                status = AsyncStatus::Canceled;
                WindowsDeleteString(std::exchange(message, nullptr));
            }
            completion = FinishLocked(status, hr, result, message);
        }
        Fire(completion);
        std::shared_ptr<EndSignal> signal = m_signal;
        Release();  // this object may be gone from here on
        signal->Set();
        Notify(completion.watchers);
    }

private:
    // Running: the work may still end Canceled. Committing: it has begun its commit (or cannot
    // learn of a cancel), so its end is its own.
    enum class Phase { Pending, Running, Committing, Done };

    // What to do at the end, outside the lock: the handler to call, with what it needs, the
    // watchers to tell and what the operation no longer holds.
    struct Completion {
        HandlerAbi* handler = nullptr;
        IUnknown* dispatcher = nullptr;
        AsyncStatus status = AsyncStatus::Started;
        std::vector<EndWatcher> watchers;
        IAsyncWaitGuard* guard = nullptr;
        IAsyncProgressHandler* progress = nullptr;
    };

    // The end as seen from a thread that holds its own reference (Cancel).
    void Announce(Completion& c) noexcept {
        m_signal->Set();
        Notify(c.watchers);
    }

    AsyncStatus StatusLocked() const noexcept {
        if (m_phase == Phase::Done) return m_final;
        if (m_phase == Phase::Running && m_cancelRequested) return AsyncStatus::Canceled;
        return AsyncStatus::Started;
    }

    // The module count goes here (a plain count); the guard is released with the handler call.
    Completion FinishLocked(AsyncStatus status, HRESULT hr, IInspectable* result, HSTRING message) noexcept {
        m_phase = Phase::Done;
        m_cancelWaiting.store(false, std::memory_order_release);
        m_final = status;
        m_error = status == AsyncStatus::Error ? hr : S_OK;
        m_result = result;
        m_message = message;
        Completion c = TakeHandlerLocked();
        c.watchers.swap(m_watchers);
        c.guard = std::exchange(m_guard, nullptr);
        c.progress = std::exchange(m_progress, nullptr);
        impl::ModuleRelease(std::exchange(m_owner, nullptr));
        return c;
    }

    Completion TakeHandlerLocked() noexcept {
        Completion c;
        c.handler = std::exchange(m_handler, nullptr);
        c.dispatcher = std::exchange(m_dispatcher, nullptr);
        c.status = m_final;
        return c;
    }

    // Releases the guard first: the work and what it holds are gone before the handler runs.
    void Fire(Completion& c) noexcept {
        if (c.guard) std::exchange(c.guard, nullptr)->Release();
        if (c.progress) std::exchange(c.progress, nullptr)->Release();
        if (!c.handler) return;
        if (c.dispatcher) {
            // A dispatcher that is gone drops the call with the item.
            if (auto* call = new (std::nothrow) HandlerCall(static_cast<OperationAbi*>(this), c.handler, c.status)) {
                detail::PostToDispatcher(c.dispatcher, call);
                call->Release();
            }
            c.dispatcher->Release();
        } else {
            c.handler->Invoke(static_cast<OperationAbi*>(this), c.status);
        }
        c.handler->Release();
    }

    // Hands m_reported to the progress handler, if one is set (m_progressCall held).
    void DeliverProgress() noexcept {
        IAsyncProgressHandler* handler = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_phase == Phase::Done || !m_progress) return;
            handler = m_progress;
            handler->AddRef();
        }
        m_delivered = m_reported;
        m_deliveredAt = ProgressClock();
        // A failure of the handler is ignored, its message dropped so that the work never
        // finds it as its own.
        HRESULT failed = handler->Invoke(GetInspectable(), m_reported.done, m_reported.total);
        if (Failed(failed)) WindowsDeleteString(PlatformTakeErrorInfo(failed));
        handler->Release();
    }

    const GUID m_resultIid;
    const GUID m_operationIid;
    const uint32_t m_id;
    ModuleCounter* m_owner;  // until the end
    std::mutex m_mutex;
    Phase m_phase = Phase::Pending;
    AsyncStatus m_final = AsyncStatus::Started;
    bool m_cancelRequested = false;
    std::atomic<bool> m_cancelWaiting{false};  // m_cancelRequested while Running, read without the lock
    std::thread::id m_runner;                  // the thread running the work, until the end
    bool m_closed = false;
    bool m_handlerSet = false;
    HRESULT m_error = S_OK;
    IAsyncWork* m_work;
    IInspectable* m_result = nullptr;  // answers m_resultIid
    HSTRING m_message = nullptr;       // the work's message for its failure code
    HandlerAbi* m_handler = nullptr;
    IUnknown* m_dispatcher = nullptr;    // where the handler was registered from
    IAsyncWaitGuard* m_guard = nullptr;  // the work's, until the end
    IAsyncProgressHandler* m_progress = nullptr;
    std::mutex m_progressCall;  // held while figures are handed on; guards the three below
    ProgressFigures m_reported;
    ProgressFigures m_delivered;
    uint64_t m_deliveredAt = 0;
    std::vector<EndWatcher> m_watchers;
    const std::shared_ptr<EndSignal> m_signal;
};

WorkContext::WorkContext(AsyncOperation* operation) noexcept : m_operation(operation) { m_operation->AddRef(); }
WorkContext::~WorkContext() { m_operation->Release(); }
HRESULT WorkContext::get_CancelRequested(bool* requested) noexcept {
    if (!requested) return E_POINTER;
    *requested = m_operation->CancelWaiting();
    return S_OK;
}
HRESULT WorkContext::ReportProgress(uint64_t done, uint64_t total) noexcept {
    m_operation->ReportProgress(done, total);
    return S_OK;
}
HRESULT WorkContext::FlushProgress() noexcept {
    m_operation->FlushProgress();
    return S_OK;
}
HRESULT WorkContext::BeginCommit(bool* mayCommit) noexcept {
    if (!mayCommit) return E_POINTER;
    *mayCommit = m_operation->BeginCommit();
    return S_OK;
}

// Runs an operation's work; holds the operation until then, so that releasing it early does
// not stop the work.
class RunItem final : public Item<RunItem> {
public:
    explicit RunItem(AsyncOperation* operation) noexcept : m_operation(operation) { m_operation->AddRef(); }
    ~RunItem() {
        if (m_operation) m_operation->Release();
    }
    void Invoke() noexcept override { std::exchange(m_operation, nullptr)->Execute(); }

private:
    AsyncOperation* m_operation;
};

}  // namespace

uint32_t PlatformAsyncWaitingThreads() noexcept { return g_waitingThreads.load(std::memory_order_relaxed); }
void PlatformSetProgressClock(uint64_t (*nowMilliseconds)()) noexcept { g_progressClock.store(nowMilliseconds, std::memory_order_release); }

HRESULT PlatformCreateAsyncOperation(const GUID* resultIid, IAsyncWork* work, ModuleCounter* owner, IInspectable** operation) noexcept {
    return Invoke(ExceptionPolicy::FailFast, operation, [&] {
        if (!resultIid || !work) return E_POINTER;
        auto signal = std::make_shared<EndSignal>();  // exhausted memory: E_OUTOFMEMORY by the boundary
        auto* made = new (std::nothrow) AsyncOperation(*resultIid, work, owner, std::move(signal));
        if (!made) return E_OUTOFMEMORY;
        auto* item = new (std::nothrow) RunItem(made);
        if (!item) {
            made->Release();
            return E_OUTOFMEMORY;
        }
        HRESULT hr = PlatformScheduleWork(item, true);
        item->Release();
        if (Failed(hr)) {
            made->Release();
            return hr;
        }
        *operation = made->GetInspectable();
        return S_OK;
    });
}

}  // namespace Platform::abi
