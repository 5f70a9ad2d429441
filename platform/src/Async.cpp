// The asynchronous operation object: one piece of work run on the shared scheduler, its status
// and its result, compiled once for every result interface. The result is an interface pointer
// of which only the IUnknown members are called here, so one layout serves every result type;
// the operation's interface id is derived at run time from the result id it was made for.
//
// Status machine. An operation is made Started and its work is scheduled at once.
//   - Started, work not begun: Cancel makes it Canceled, final; the work is released unrun.
//   - Started, work running: Cancel is remembered and the status reads Canceled until the
//     work ends; the final status is then Completed or Error all the same.
//   - The work returned a result: Completed. It returned a failure code: Error with that code
//     (and the message the work left for its thread, given back to whoever asks for results).
//   - A final status never changes; Cancel then does nothing. Close is allowed only in a final
//     status and leaves nothing to ask: every other member but Cancel then fails.
// The completion handler is called exactly once, when the status becomes final or at once when
// it is set after that; a handler set on a thread with a dispatcher is posted to it instead.
//
// Locking: one mutex guards the state. The work, the handler and every release of foreign
// objects run outside it. The work object is released as soon as it has run, long before the
// operation (which counts in the owner's module) goes away.
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "Platform/abi_async.h"
#include "Platform/implements.h"
#include "ErrorReport.h"

namespace Platform::abi {
namespace {

using Result = IInspectable*;
using OperationAbi = IAsyncOperation<Result>;
using HandlerAbi = AsyncOperationCompletedHandler<Result>;

std::atomic<uint32_t> g_nextId{1};

// A work item of a fixed job: items are the platform's own and count in no module.
template <class Derived> using Item = impl::unknown_implements<Derived, IWorkItem>;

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

class AsyncOperation final : public impl::implements<AsyncOperation, OperationAbi, IAsyncInfo> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.AsyncOperation";

    AsyncOperation(const GUID& resultIid, IAsyncWork* work, ModuleCounter* owner) noexcept
        : implements(owner),
          m_resultIid(resultIid),
          m_operationIid(DeriveIid(IID_IAsyncOperation_generic, resultIid)),
          m_id(g_nextId.fetch_add(1, std::memory_order_relaxed)),
          m_work(work) {
        m_work->AddRef();
    }
    ~AsyncOperation() {
        if (m_work) m_work->Release();
        if (m_result) m_result->Release();
        if (m_handler) m_handler->Release();
        if (m_dispatcher) m_dispatcher->Release();
        WindowsDeleteString(m_message);
    }

    HRESULT QueryInterface(const GUID& iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        if (iid == IID_IWeakReferenceSource) return QueryWeakReferenceSource(out);
        void* found = nullptr;
        if (iid == IID_IUnknown || iid == IID_IInspectable)
            found = GetInspectable();
        else if (iid == m_operationIid)
            found = static_cast<OperationAbi*>(this);
        else if (iid == IID_IAsyncInfo)
            found = static_cast<IAsyncInfo*>(this);
        *out = found;
        if (!found) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    HRESULT GetIids(uint32_t* count, GUID** iids) noexcept override {
        if (!count || !iids) return E_POINTER;
        auto* array = static_cast<GUID*>(PlatformAllocate(2 * sizeof(GUID)));
        if (!array) return E_OUTOFMEMORY;
        array[0] = m_operationIid;
        array[1] = IID_IAsyncInfo;
        *count = 2;
        *iids = array;
        return S_OK;
    }

    // ---- IAsyncInfo ----
    HRESULT get_Id(uint32_t* id) noexcept override {
        if (!id) return E_POINTER;
        std::lock_guard lock(m_mutex);
        if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
        *id = m_id;
        return S_OK;
    }

    HRESULT get_Status(AsyncStatus* status) noexcept override {
        if (!status) return E_POINTER;
        std::lock_guard lock(m_mutex);
        if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
        *status = StatusLocked();
        return S_OK;
    }

    HRESULT get_ErrorCode(HRESULT* errorCode) noexcept override {
        if (!errorCode) return E_POINTER;
        std::lock_guard lock(m_mutex);
        if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
        *errorCode = m_phase == Phase::Done && m_final == AsyncStatus::Error ? m_error : S_OK;
        return S_OK;
    }

    HRESULT Cancel() noexcept override {
        IAsyncWork* unrun = nullptr;
        Completion completion;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_phase == Phase::Done) return S_OK;
            if (m_phase == Phase::Running) {
                m_cancelRequested = true;
                return S_OK;
            }
            unrun = std::exchange(m_work, nullptr);
            completion = FinishLocked(AsyncStatus::Canceled, S_OK, nullptr, nullptr);
        }
        if (unrun) unrun->Release();
        Fire(completion);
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
                return m_closed ? Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed")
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
        if (!handler) return E_POINTER;
        *handler = nullptr;
        std::lock_guard lock(m_mutex);
        if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
        if (m_handler) m_handler->AddRef();
        *handler = m_handler;
        return S_OK;
    }

    HRESULT GetResults(Result* results) noexcept override {
        if (!results) return E_POINTER;
        *results = nullptr;
        std::lock_guard lock(m_mutex);
        if (m_closed) return Report(E_ILLEGAL_METHOD_CALL, "the asynchronous operation has been closed");
        if (m_phase != Phase::Done) return Report(E_ILLEGAL_METHOD_CALL, "GetResults of an asynchronous operation that has not finished");
        if (m_final == AsyncStatus::Error) {
            HSTRING copy = nullptr;
            if (m_message && Succeeded(WindowsDuplicateString(m_message, &copy))) PlatformSetErrorInfo(m_error, copy);
            WindowsDeleteString(copy);
            return m_error;
        }
        if (m_final != AsyncStatus::Completed) return Report(E_ILLEGAL_METHOD_CALL, "GetResults of a canceled asynchronous operation: it has no result");
        if (m_result) m_result->AddRef();
        *results = m_result;
        return S_OK;
    }

    // On a worker, from the scheduled item.
    void Execute() noexcept {
        IAsyncWork* work = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_phase != Phase::Pending) return;  // canceled before it began
            m_phase = Phase::Running;
            work = std::exchange(m_work, nullptr);
        }
        IUnknown* raw = nullptr;
        HRESULT hr = work->Run(&raw);
        HSTRING message = Failed(hr) ? PlatformTakeErrorInfo(hr) : nullptr;
        work->Release();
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
            completion = FinishLocked(Succeeded(hr) ? AsyncStatus::Completed : AsyncStatus::Error, hr, result, message);
        }
        Fire(completion);
    }

private:
    enum class Phase { Pending, Running, Done };

    // A handler to call, with what it needs; called outside the lock.
    struct Completion {
        HandlerAbi* handler = nullptr;
        IUnknown* dispatcher = nullptr;
        AsyncStatus status = AsyncStatus::Started;
    };

    AsyncStatus StatusLocked() const noexcept {
        if (m_phase == Phase::Done) return m_final;
        if (m_cancelRequested) return AsyncStatus::Canceled;
        return AsyncStatus::Started;
    }

    Completion FinishLocked(AsyncStatus status, HRESULT hr, IInspectable* result, HSTRING message) noexcept {
        m_phase = Phase::Done;
        m_final = status;
        m_error = status == AsyncStatus::Error ? hr : S_OK;
        m_result = result;
        m_message = message;
        return TakeHandlerLocked();
    }

    Completion TakeHandlerLocked() noexcept {
        Completion c;
        c.handler = std::exchange(m_handler, nullptr);
        c.dispatcher = std::exchange(m_dispatcher, nullptr);
        c.status = m_final;
        return c;
    }

    void Fire(const Completion& c) noexcept {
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

    const GUID m_resultIid;
    const GUID m_operationIid;
    const uint32_t m_id;
    std::mutex m_mutex;
    Phase m_phase = Phase::Pending;
    AsyncStatus m_final = AsyncStatus::Started;
    bool m_cancelRequested = false;
    bool m_closed = false;
    bool m_handlerSet = false;
    HRESULT m_error = S_OK;
    IAsyncWork* m_work;
    IInspectable* m_result = nullptr;  // answers m_resultIid
    HSTRING m_message = nullptr;       // the work's message for its failure code
    HandlerAbi* m_handler = nullptr;
    IUnknown* m_dispatcher = nullptr;  // where the handler was registered from
};

// Runs an operation's work; holds the operation until then, so that releasing it early does
// not stop the work.
class RunItem final : public Item<RunItem> {
public:
    explicit RunItem(AsyncOperation* operation) noexcept : m_operation(operation) { m_operation->AddRef(); }
    ~RunItem() { m_operation->Release(); }
    void Invoke() noexcept override { m_operation->Execute(); }

private:
    AsyncOperation* m_operation;
};

}  // namespace

HRESULT PlatformCreateAsyncOperation(const GUID* resultIid, IAsyncWork* work, ModuleCounter* owner,
                                     IInspectable** operation) noexcept {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    if (!resultIid || !work) return E_POINTER;
    auto* made = new (std::nothrow) AsyncOperation(*resultIid, work, owner);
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
}

}  // namespace Platform::abi
