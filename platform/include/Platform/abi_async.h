// Binary interface of asynchronous operations and the shared task scheduler.
#pragma once

#include "Platform/abi.h"

namespace Platform::abi {

enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
static_assert(sizeof(AsyncStatus) == 4);

struct IAsyncInfo : IInspectable {
    virtual HRESULT get_Id(uint32_t* id) noexcept = 0;
    virtual HRESULT get_Status(AsyncStatus* status) noexcept = 0;
    virtual HRESULT get_ErrorCode(HRESULT* errorCode) noexcept = 0;
    virtual HRESULT Cancel() noexcept = 0;
    virtual HRESULT Close() noexcept = 0;
};

template <class T> struct IAsyncOperation;

template <class T> struct AsyncOperationCompletedHandler : IUnknown {
    virtual HRESULT Invoke(IAsyncOperation<T>* operation, AsyncStatus status) noexcept = 0;
};

template <class T> struct IAsyncOperation : IInspectable {
    virtual HRESULT put_Completed(AsyncOperationCompletedHandler<T>* handler) noexcept = 0;
    virtual HRESULT get_Completed(AsyncOperationCompletedHandler<T>** handler) noexcept = 0;
    virtual HRESULT GetResults(T* results) noexcept = 0;
};

// The work of an operation, made by whoever starts it. Run is called at most once, on a worker
// thread; it returns the result (an interface pointer answering the operation's result type,
// a new reference) or a failure code.
struct IAsyncWork : IUnknown {
    virtual HRESULT Run(IUnknown** result) noexcept = 0;
};

// A queued call, for the scheduler and for dispatchers.
struct IWorkItem : IUnknown {
    virtual void Invoke() noexcept = 0;
};

inline constexpr GUID IID_IAsyncInfo{0x00000036, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IAsyncOperation_generic{0x9FC2B0BB, 0xE446, 0x44E2, {0xAA, 0x61, 0x9C, 0xAB, 0x8F, 0x63, 0x6A, 0xF2}};
inline constexpr GUID IID_AsyncOperationCompletedHandler_generic{0xFCDCF02C, 0xE5D8, 0x4478, {0x91, 0x5A, 0x4D, 0x90, 0xB7, 0x4B, 0x83, 0xA5}};
inline constexpr GUID IID_IAsyncWork{0x3B8C1E52, 0x6F0D, 0x4A77, {0x9D, 0x21, 0x5E, 0x44, 0x0C, 0xA1, 0x7B, 0x10}};
inline constexpr GUID IID_IWorkItem{0x7E5D2A90, 0x18C4, 0x4F3B, {0x8A, 0x6E, 0x2B, 0x91, 0xD0, 0x35, 0xC4, 0x67}};

PLATFORM_INTERFACE_ID(IAsyncInfo, IID_IAsyncInfo);
PLATFORM_INTERFACE_ID(IAsyncWork, IID_IAsyncWork);
PLATFORM_INTERFACE_ID(IWorkItem, IID_IWorkItem);
template <class T> struct interface_id<IAsyncOperation<T*>> {
    static constexpr GUID value = DeriveIid(IID_IAsyncOperation_generic, iid_v<T>);
};
template <class T> struct interface_id<AsyncOperationCompletedHandler<T*>> {
    static constexpr GUID value = DeriveIid(IID_AsyncOperationCompletedHandler_generic, iid_v<T>);
};

// Makes an operation whose results are of the interface resultIid and schedules work at once on
// the shared scheduler, marked as work that may block. The operation answers
// IAsyncOperation<result>, IAsyncInfo, IInspectable and IWeakReferenceSource. owner may be null.
PLATFORM_API HRESULT PlatformCreateAsyncOperation(const GUID* resultIid, IAsyncWork* work, ModuleCounter* owner,
                                                  IInspectable** operation) noexcept;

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
}  // namespace Platform::abi::detail
#endif
