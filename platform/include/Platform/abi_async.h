// Binary interface of asynchronous operations and the shared task scheduler.
#pragma once

#include "Platform/abi.h"

namespace Platform::abi {

enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
static_assert(sizeof(AsyncStatus) == 4);

struct IAsyncInfo : IInspectable {
    virtual HRESULT get_Id(/*out*/ uint32_t* id) noexcept = 0;
    virtual HRESULT get_Status(/*out*/ AsyncStatus* status) noexcept = 0;
    virtual HRESULT get_ErrorCode(/*out*/ HRESULT* errorCode) noexcept = 0;
    virtual HRESULT Cancel() noexcept = 0;
    virtual HRESULT Close() noexcept = 0;
};

template <class T> struct IAsyncOperation;

template <class T> struct AsyncOperationCompletedHandler : IUnknown {
    virtual HRESULT Invoke(IAsyncOperation<T>* operation, AsyncStatus status) noexcept = 0;
};

template <class T> struct IAsyncOperation : IInspectable {
    virtual HRESULT put_Completed(AsyncOperationCompletedHandler<T>* handler) noexcept = 0;
    virtual HRESULT get_Completed(/*out*/ AsyncOperationCompletedHandler<T>** handler) noexcept = 0;
    virtual HRESULT GetResults(/*out*/ T* results) noexcept = 0;
};

// The work of an operation, made by whoever starts it. Run is called at most once, on a worker
// thread; it returns the result (an interface pointer answering the operation's result type,
// a new reference) or a failure code.
struct IAsyncWork : IUnknown {
    virtual HRESULT Run(/*out*/ IUnknown** result) noexcept = 0;
};

// What a work object that answers IAsyncWork2 is given while it runs: whether a cancel is
// waiting, a place to report progress and the one step that decides whether it may still end
// Canceled. Valid only during Run (calls after it do nothing).
//
// A work that writes calls BeginCommit just before it makes its writes final: false means a
// cancel came first, and the work then undoes what it did and returns E_ASYNC_WORK_CANCELED;
// true moves the operation to committing, at once, under the operation's lock, so that no cancel
// reaches the work from then on (Status reads Started again until the end, which is the work's
// own). A work that only reads calls it once it has read all it will: a cancel after that is too
// late. A cancel request stays visible through get_CancelRequested until BeginCommit or the end.
struct IAsyncWorkContext : IUnknown {
    // True while a cancel is waiting and the work has not begun its commit. Cheap: no lock.
    virtual HRESULT get_CancelRequested(/*out*/ bool* requested) noexcept = 0;
    // The work's progress: done of total units (total 0: not known). The operation hands it to
    // its progress handler, when one is set, at most every 50 ms and every 1 % of total (every
    // 50 ms while done grows when total is 0), on the calling thread, never two calls at once.
    virtual HRESULT ReportProgress(uint64_t done, uint64_t total) noexcept = 0;
    // Hands the last figures reported to the handler now, if it has not had them: the work's
    // final call, made while the work still holds what it runs under. The operation makes it
    // itself after Run when the work did not.
    virtual HRESULT FlushProgress() noexcept = 0;
    // False when a cancel is waiting (the work must then end Canceled); else moves the operation
    // to committing and gives true (again true on later calls).
    virtual HRESULT BeginCommit(/*out*/ bool* mayCommit) noexcept = 0;
};

// Returned by IAsyncWork2::Run: the work stopped on a cancel request and left nothing done. The
// operation then ends Canceled; returned without a waiting cancel, or after BeginCommit gave
// true, it is a failure like any other (Error).
inline constexpr HRESULT E_ASYNC_WORK_CANCELED = static_cast<HRESULT>(0x800704C7);

// The work of an operation that can learn of a cancel and report progress. The operation asks
// for it first and calls it instead of IAsyncWork::Run; otherwise as IAsyncWork::Run. A work
// that answers only IAsyncWork cannot end Canceled once it runs: a cancel then changes nothing
// and Status reads Started until the end.
struct IAsyncWork2 : IUnknown {
    virtual HRESULT Run(IAsyncWorkContext* context, /*out*/ IUnknown** result) noexcept = 0;
};

// Called with an operation's progress (see IAsyncWorkContext::ReportProgress), on the thread
// running its work and inside that work: the work's own rules for code it runs apply. Its
// return value is ignored.
struct IAsyncProgressHandler : IUnknown {
    virtual HRESULT Invoke(IInspectable* operation, uint64_t done, uint64_t total) noexcept = 0;
};

// Answered by an operation whose work may report progress. The handler (null: none) replaces
// any earlier one; the last call, with the final figures, comes before the completion handler,
// and none after it. The operation lets go of the handler when it ends.
struct IAsyncProgressSource : IUnknown {
    virtual HRESULT put_Progress(IAsyncProgressHandler* handler) noexcept = 0;
};

// A queued call, for the scheduler and for dispatchers.
struct IWorkItem : IUnknown {
    virtual void Invoke() noexcept = 0;
};

// The real end of an operation, which its status does not always show (it reads Canceled while
// a cancel request waits for running work to end). Waiting through it leaves the operation's one
// completion-handler slot to the application.
struct IAsyncEnd : IUnknown {
    // Whether the operation has ended: its status is final and will not change.
    virtual HRESULT get_HasEnded(/*out*/ bool* ended) noexcept = 0;
    // Blocks the calling thread until the operation has ended. The work's IAsyncWaitGuard, when
    // it has one, is asked first and may refuse (its code is returned). On a worker of the shared
    // scheduler the pool lets one more thread run for as long as the wait lasts.
    virtual HRESULT WaitForEnd() noexcept = 0;
    // Calls item->Invoke() once the operation has ended (within this call when it already has),
    // posted to the calling thread's dispatcher when it has one. Any number may be registered.
    virtual HRESULT WhenEnded(IWorkItem* item) noexcept = 0;
};

// What a work object may also answer: asked on a thread about to block until the work ends,
// it refuses (with its code and message) a wait that could never end, such as one on a thread
// that holds what the work needs.
struct IAsyncWaitGuard : IUnknown {
    virtual HRESULT CheckWait() noexcept = 0;
};

inline constexpr GUID IID_IAsyncInfo{0x00000036, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IAsyncOperation_generic{0x9FC2B0BB, 0xE446, 0x44E2, {0xAA, 0x61, 0x9C, 0xAB, 0x8F, 0x63, 0x6A, 0xF2}};
inline constexpr GUID IID_AsyncOperationCompletedHandler_generic{
    0xFCDCF02C, 0xE5D8, 0x4478, {0x91, 0x5A, 0x4D, 0x90, 0xB7, 0x4B, 0x83, 0xA5}};
inline constexpr GUID IID_IAsyncWork{0x3B8C1E52, 0x6F0D, 0x4A77, {0x9D, 0x21, 0x5E, 0x44, 0x0C, 0xA1, 0x7B, 0x10}};
inline constexpr GUID IID_IWorkItem{0x7E5D2A90, 0x18C4, 0x4F3B, {0x8A, 0x6E, 0x2B, 0x91, 0xD0, 0x35, 0xC4, 0x67}};
inline constexpr GUID IID_IAsyncEnd{0x2D7F4C61, 0x9A3E, 0x4B05, {0xB1, 0x7C, 0x60, 0x2E, 0x94, 0xD8, 0x13, 0x5A}};
inline constexpr GUID IID_IAsyncWaitGuard{0x5A91E3C7, 0x0B6D, 0x4E28, {0x9F, 0x44, 0x1C, 0x83, 0x7A, 0xE2, 0x60, 0xB9}};
inline constexpr GUID IID_IAsyncWorkContext{0x8C4E2B17, 0x5D93, 0x4A6F, {0xB2, 0x08, 0x71, 0xE5, 0x3C, 0x9A, 0x46, 0xD1}};
inline constexpr GUID IID_IAsyncWork2{0x41F7A3D9, 0xC26E, 0x4B8A, {0x95, 0x13, 0x0E, 0x6D, 0xB4, 0x27, 0x8F, 0x52}};
inline constexpr GUID IID_IAsyncProgressHandler{0xD3A65E80, 0x7B1C, 0x4F49, {0x8E, 0x37, 0x52, 0x09, 0xAF, 0x6C, 0x1D, 0xE4}};
inline constexpr GUID IID_IAsyncProgressSource{0x6E29D4B3, 0xA870, 0x4C15, {0xA4, 0x5B, 0x93, 0x1F, 0x08, 0xC7, 0xE2, 0x6A}};

PLATFORM_INTERFACE_ID(IAsyncInfo, IID_IAsyncInfo);
PLATFORM_INTERFACE_ID(IAsyncWork, IID_IAsyncWork);
PLATFORM_INTERFACE_ID(IWorkItem, IID_IWorkItem);
PLATFORM_INTERFACE_ID(IAsyncEnd, IID_IAsyncEnd);
PLATFORM_INTERFACE_ID(IAsyncWaitGuard, IID_IAsyncWaitGuard);
PLATFORM_INTERFACE_ID(IAsyncWorkContext, IID_IAsyncWorkContext);
PLATFORM_INTERFACE_ID(IAsyncWork2, IID_IAsyncWork2);
PLATFORM_INTERFACE_ID(IAsyncProgressHandler, IID_IAsyncProgressHandler);
PLATFORM_INTERFACE_ID(IAsyncProgressSource, IID_IAsyncProgressSource);
template <class T> struct interface_id<IAsyncOperation<T*>> {
    static constexpr GUID value = DeriveIid(IID_IAsyncOperation_generic, iid_v<T>);
};
template <class T> struct interface_id<AsyncOperationCompletedHandler<T*>> {
    static constexpr GUID value = DeriveIid(IID_AsyncOperationCompletedHandler_generic, iid_v<T>);
};

// Makes an operation whose results are of the interface resultIid and schedules work at once on
// the shared scheduler, marked as work that may block. The operation answers
// IAsyncOperation<result>, IAsyncInfo, IAsyncEnd, IAsyncProgressSource, IInspectable and
// IWeakReferenceSource; it runs work through IAsyncWork2 when the work answers it. It
// counts in owner (may be null) until it has ended: what it holds after that (its result) counts
// on its own, so a finished operation keeps no module loaded by itself.
PLATFORM_API HRESULT PlatformCreateAsyncOperation(const GUID* resultIid, IAsyncWork* work, ModuleCounter* owner,
                                                  /*out*/ IInspectable** operation) noexcept;

// Runs item on the shared scheduler. mayBlock lets the scheduler start another worker while it runs.
PLATFORM_API HRESULT PlatformScheduleWork(IWorkItem* item, bool mayBlock) noexcept;

// Dispatchers (a queue a thread pumps). Install makes the calling thread's dispatcher; handlers
// registered on that thread are posted to it. RunPending runs what is queued and returns how
// many items ran; Uninstall drops the dispatcher, running nothing more.
PLATFORM_API HRESULT PlatformInstallDispatcher() noexcept;
PLATFORM_API uint32_t PlatformRunDispatcherPending() noexcept;
// Waits up to timeoutMs for at least one item, then runs what is queued.
PLATFORM_API uint32_t PlatformRunDispatcherWait(uint32_t timeoutMs) noexcept;
PLATFORM_API void PlatformUninstallDispatcher() noexcept;
PLATFORM_API bool PlatformHasDispatcher() noexcept;

// Test support for the shared scheduler. Hold makes workers take no new item until the same
// number of Release calls (running items finish; queued ones wait), so a test can keep work
// from starting. Drain waits until no item is running and none is queued (while held, until
// none is running); on a worker thread, where it would wait for itself, it returns at once.
PLATFORM_API void PlatformSchedulerHold() noexcept;
PLATFORM_API void PlatformSchedulerRelease() noexcept;
PLATFORM_API void PlatformSchedulerDrain() noexcept;
// The pool's usual size and the most threads that work marked mayBlock lets it run (threads
// blocked in IAsyncEnd::WaitForEnd come on top of that), so that a test can size its load.
PLATFORM_API void PlatformSchedulerLimits(/*out*/ uint32_t* baseSize, /*out*/ uint32_t* mayBlockCap) noexcept;
// How many threads are blocked in IAsyncEnd::WaitForEnd now.
PLATFORM_API uint32_t PlatformAsyncWaitingThreads() noexcept;
// The clock, in milliseconds, by which operations space their progress calls; null restores
// the steady clock. For tests that check the spacing without waiting.
PLATFORM_API void PlatformSetProgressClock(uint64_t (*nowMilliseconds)()) noexcept;

}  // namespace Platform::abi

#if defined(MORVANE_PLATFORM_BUILDING)
// Inside the platform library: the operation object reaches the dispatcher of the thread that
// registered a completion handler.
namespace Platform::abi::detail {
// The calling thread's dispatcher (a new reference), or null when it has none.
IUnknown* CurrentDispatcher() noexcept;
// Queues item on dispatcher (taking a reference of its own); RO_E_CLOSED once the owning thread
// has uninstalled it, and the item is then left to the caller.
HRESULT PostToDispatcher(IUnknown* dispatcher, IWorkItem* item) noexcept;
// Brackets a blocking wait; on a worker of the shared scheduler the pool may start one more
// thread meanwhile, so that the work waited for is never left without a thread.
void SchedulerWaitBegins() noexcept;
void SchedulerWaitEnds() noexcept;
}  // namespace Platform::abi::detail
#endif
