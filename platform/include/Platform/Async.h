// Platform::AsyncOperation<T>: a handle to an asynchronous operation whose result is a handle T
// (one of a component's classes, with T::abi_type its default interface), and the calling
// thread's dispatcher.
//
// The result is taken by GetResults once the operation is Completed, by get() (which blocks,
// and so is refused on a thread that pumps a dispatcher), or by co_await in a coroutine, which
// resumes once the work has ended: on the dispatcher of the thread that awaited when it has
// one, else on the thread that finished the work. Both wait for the real end and leave the
// completion handler to the application; a Canceled end throws as GetResults does.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "Platform/abi_async.h"
#include "Platform/Error.h"
#include "Platform/com_ptr.h"
#include "Platform/implements.h"

namespace Platform {

using abi::AsyncStatus;

/// A queue a thread pumps, standing in for a user-interface thread: completion handlers
/// registered on a thread that has one run on that thread, from its pump.
namespace Dispatcher {
/// Gives the calling thread a queue.
inline void Install() { CheckHResult(abi::PlatformInstallDispatcher()); }
/// Runs what is queued; returns how many ran.
inline uint32_t RunPending() noexcept { return abi::PlatformRunDispatcherPending(); }
/// Waits up to ms milliseconds for something to be queued, then runs what is queued.
inline uint32_t RunWait(uint32_t ms) noexcept { return abi::PlatformRunDispatcherWait(ms); }
/// Drops the queue; what is still in it never runs.
inline void Uninstall() noexcept { abi::PlatformUninstallDispatcher(); }
/// Whether the calling thread has a queue.
inline bool Installed() noexcept { return abi::PlatformHasDispatcher(); }
}  // namespace Dispatcher

/// An asynchronous operation whose result is a T (such as MorvaneData::Storage::ResultInfo).
///
/// Status: Started, then Completed (GetResults gives the result), Error (ErrorCode gives the
/// failure) or Canceled: a cancel request arrived before the work began (it never ran), or
/// while work that can stop ran and before it began its commit (it stopped and left nothing
/// done). Once the work has begun its commit the end is the work's own. The handle may be used
/// from any thread; releasing it does not stop the work.
template <class T> class AsyncOperation {
public:
    using result_abi = typename T::abi_type*;           ///< The result as it crosses the binary interface.
    using abi_type = abi::IAsyncOperation<result_abi>;  ///< The binary interface behind the handle.
    /// A completion handler: the operation and its final status.
    using CompletedHandler = std::function<void(AsyncOperation, AsyncStatus)>;

    /// A null handle.
    AsyncOperation() noexcept = default;
    /// A null handle.
    AsyncOperation(std::nullptr_t) noexcept {}
    /// Takes the reference held by pointer.
    explicit AsyncOperation(com_ptr<abi_type> pointer) noexcept : m_ptr(std::move(pointer)) {}
    /// A handle adding its own reference to pointer.
    static AsyncOperation FromAbi(abi_type* pointer) noexcept { return AsyncOperation(com_ptr<abi_type>::wrap(pointer)); }

    /// True unless null.
    explicit operator bool() const noexcept { return static_cast<bool>(m_ptr); }
    /// The interface pointer, still owned by the handle.
    abi_type* abi() const noexcept { return m_ptr.get(); }
    /// The same operation.
    friend bool operator==(const AsyncOperation& a, const AsyncOperation& b) noexcept { return a.m_ptr == b.m_ptr; }
    /// True for a null handle.
    friend bool operator==(const AsyncOperation& a, std::nullptr_t) noexcept { return !a.m_ptr; }

    /// The status now; Canceled also while a cancel request waits for running work that can
    /// still end Canceled (Started again once the work has begun its commit). Throws
    /// E_ILLEGAL_METHOD_CALL after Close.
    AsyncStatus Status() const {
        AsyncStatus status{};
        CheckHResult(Info()->get_Status(&status));
        return status;
    }
    /// A number unique among the process's operations.
    uint32_t Id() const {
        uint32_t id = 0;
        CheckHResult(Info()->get_Id(&id));
        return id;
    }
    /// The failure code when the status is Error, else 0.
    abi::HRESULT ErrorCode() const {
        abi::HRESULT code = 0;
        CheckHResult(Info()->get_ErrorCode(&code));
        return code;
    }
    /// Asks that the work not start, or that running work stop: a save not yet committing rolls
    /// back, a read stops at its next row, and the operation ends Canceled. Does nothing once the
    /// work has begun its commit, or to work that cannot learn of a cancel.
    void Cancel() const { CheckHResult(Info()->Cancel()); }

    /// Sets the progress handler (replacing any earlier one), called as handler(done, total) or
    /// handler(operation, done, total) on the thread running the work, inside it: at most every
    /// 50 ms and every 1 % of total (total 0: not known, then every 50 ms while done grows),
    /// never two calls at once, with a last call of the final figures before the completion
    /// handler and none after it. What the work's own rules forbid inside it (a call into the
    /// same Database) is refused there; Cancel() is honoured at the work's next step; an
    /// exception out of the handler is swallowed. E_NOINTERFACE when the operation reports no
    /// progress.
    template <class Handler> void Progress(Handler handler) const {
        Get();
        auto source = m_ptr.template try_as<abi::IAsyncProgressSource>();
        if (!source) ThrowHResult(abi::E_NOINTERFACE, String(u"The operation reports no progress."));
        auto delegate = com_ptr<abi::IAsyncProgressHandler>::attach(new ProgressDelegate<Handler>(std::move(handler)));
        CheckHResult(source->put_Progress(delegate.get()));
    }
    /// Ends the use of a finished operation (E_ILLEGAL_STATE_CHANGE while Started).
    void Close() const { CheckHResult(Info()->Close()); }

    /// The result of a Completed operation; an Error one throws its code, any other status
    /// E_ILLEGAL_METHOD_CALL.
    T GetResults() const {
        result_abi result = nullptr;
        CheckHResult(Get()->GetResults(&result));
        return T(com_ptr<typename T::abi_type>::attach(result));
    }

    /// Sets the completion handler (once per operation: E_ILLEGAL_DELEGATE_ASSIGNMENT after).
    /// It runs exactly once, when the status is final — on the registering thread's dispatcher
    /// if it has one, else on the worker that finished, or at once when already final. An
    /// exception out of it is swallowed: it has no caller to reach.
    void Completed(CompletedHandler handler) const {
        auto delegate = com_ptr<HandlerAbi>::attach(new Delegate(std::move(handler)));
        CheckHResult(Get()->put_Completed(delegate.get()));
    }

    /// Waits until the work has ended and returns GetResults(); the completion handler stays
    /// free. Refused (E_ILLEGAL_METHOD_CALL) on a thread with a dispatcher, which would stop
    /// pumping while it waits, and by work that the waiting thread itself holds up (a call from
    /// inside an operation of the same Database). On a worker of the shared pool the pool runs
    /// one more thread while it waits, so waiting there never starves the work waited for.
    T get() const {
        if (abi::PlatformHasDispatcher())
            ThrowHResult(abi::E_ILLEGAL_METHOD_CALL,
                         String(u"A blocking wait is not allowed on a thread with a dispatcher; use co_await or Completed."));
        CheckHResult(End()->WaitForEnd());
        return GetResults();
    }

    /// co_await in a C++20 coroutine: gives GetResults() once the work has ended; the coroutine
    /// resumes on the awaiting thread's dispatcher, if it has one, else on the thread that
    /// finished the work. The completion handler stays free.
    auto operator co_await() const {
        struct Awaiter {
            AsyncOperation operation;
            bool await_ready() const {
                bool ended = false;
                CheckHResult(operation.End()->get_HasEnded(&ended));
                return ended;
            }
            void await_suspend(std::coroutine_handle<> coroutine) const {
                // Nothing of the awaiter is touched once the item is registered: it may already
                // have resumed the coroutine.
                auto resume = com_ptr<abi::IWorkItem>::attach(new Resume(coroutine));
                CheckHResult(operation.End()->WhenEnded(resume.get()));
            }
            T await_resume() const { return operation.GetResults(); }
        };
        return Awaiter{*this};
    }

private:
    using HandlerAbi = abi::AsyncOperationCompletedHandler<result_abi>;

    class Resume final : public impl::UnknownImplements<Resume, abi::IWorkItem> {
    public:
        explicit Resume(std::coroutine_handle<> coroutine)
            : impl::UnknownImplements<Resume, abi::IWorkItem>(impl::CurrentModule()), m_coroutine(coroutine) {}
        void Invoke() noexcept override { m_coroutine.resume(); }

    private:
        std::coroutine_handle<> m_coroutine;
    };

    template <class Handler> class ProgressDelegate final
        : public impl::UnknownImplements<ProgressDelegate<Handler>, abi::IAsyncProgressHandler> {
    public:
        explicit ProgressDelegate(Handler handler)
            : impl::UnknownImplements<ProgressDelegate, abi::IAsyncProgressHandler>(impl::CurrentModule()), m_handler(std::move(handler)) {}
        abi::HRESULT Invoke(abi::IInspectable* operation, uint64_t done, uint64_t total) noexcept override {
            return impl::CallbackResult([&] {
                if constexpr (std::is_invocable_v<Handler&, AsyncOperation, uint64_t, uint64_t>) {
                    com_ptr<abi_type> typed;
                    CheckHResult(operation->QueryInterface(abi::iid_v<abi_type>, typed.put_void()));
                    m_handler(AsyncOperation(std::move(typed)), done, total);
                } else {
                    m_handler(done, total);
                }
            });
        }

    private:
        Handler m_handler;
    };

    com_ptr<abi::IAsyncEnd> End() const {
        Get();
        auto end = m_ptr.template try_as<abi::IAsyncEnd>();
        if (!end) ThrowHResult(abi::E_NOINTERFACE, String(u"The operation cannot tell when its work has ended."));
        return end;
    }

    abi_type* Get() const {
        if (!m_ptr) ThrowHResult(abi::E_POINTER, String(u"a member was called on a null AsyncOperation handle"));
        return m_ptr.get();
    }
    com_ptr<abi::IAsyncInfo> Info() const {
        Get();
        auto info = m_ptr.template try_as<abi::IAsyncInfo>();
        if (!info) ThrowHResult(abi::E_NOINTERFACE, String(u"the operation object has no IAsyncInfo interface"));
        return info;
    }

    class Delegate final : public impl::UnknownImplements<Delegate, HandlerAbi> {
    public:
        explicit Delegate(CompletedHandler handler)
            : impl::UnknownImplements<Delegate, HandlerAbi>(impl::CurrentModule()), m_handler(std::move(handler)) {}
        abi::HRESULT Invoke(abi::IAsyncOperation<result_abi>* operation, AsyncStatus status) noexcept override {
            return impl::CallbackResult([&] { m_handler(AsyncOperation::FromAbi(operation), status); });
        }

    private:
        CompletedHandler m_handler;
    };

    com_ptr<abi_type> m_ptr;
};

}  // namespace Platform
