// Binary interface of the platform library: the COM-style object model, string handles,
// HRESULT codes and the calls every binary of the process shares.
//
// Interfaces are structs of pure virtual functions only (no destructor, no data), so their
// vtables are the arrays of function pointers COM expects. Slot order is the published one:
// IUnknown 0-2, IInspectable 3-5, IActivationFactory::ActivateInstance 6.
//
// The contract of every call across a binary interface, here and in the interfaces built on
// these (abi_*.h, MorvaneData/Storage.abi.h):
//
// - Out slots. A parameter marked /*out*/ is where a result goes. A null out slot fails with
//   E_POINTER. Otherwise the slot is nulled (0, false, null) before anything else, so that on
//   failure it holds nothing the caller must free; on success the caller owns what it holds.
//   Unmarked parameters are inputs; /*in, taken over*/ marks an input whose references the
//   callee takes over on success (on failure they stay the caller's).
// - Interface pointers. An input is borrowed: the callee takes its own reference if it keeps
//   it. An output is a new reference, released by the caller. A null input object is refused
//   with E_POINTER or E_INVALIDARG unless the call says what null means.
// - String handles (HSTRING). The same: an input handle is borrowed, an output handle is a new
//   one for the caller to delete (WindowsDeleteString). The null handle is the empty string,
//   everywhere, in and out. Handles are immutable and may be shared across threads.
// - Booleans cross as one byte, 0 or 1; a non-zero byte given in is read as true.
// - Failures. Every call returns an HRESULT (S_OK, S_FALSE, or a failure code, Failed(hr)).
//   A failing call may leave a message for its code in the thread's error information
//   (PlatformSetErrorInfo); the caller takes it with PlatformTakeErrorInfo(code) at once, before
//   its next binary call. No exception ever crosses an interface.
// - Threads. Reference counting and string handles are safe from any thread. Beyond that each
//   interface says whether it is synchronized; the platform's vectors and asynchronous
//   operations are, boxes never change once made.
// - Layout. A published interface's slots, and a published struct's layout, never change; a
//   later feature adds a new interface. The sizes that cross the boundary are pinned with
//   static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(MORVANE_PLATFORM_BUILDING)
#define PLATFORM_API extern "C" __attribute__((visibility("default")))
#else
#define PLATFORM_API extern "C"
#endif

namespace Platform::abi {

using HRESULT = int32_t;
static_assert(sizeof(HRESULT) == 4);

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);
constexpr HRESULT E_ILLEGAL_STATE_CHANGE = static_cast<HRESULT>(0x8000000D);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018);
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
constexpr HRESULT APPMODEL_ERROR_NO_PACKAGE = static_cast<HRESULT>(0x80073D54);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);

constexpr bool Succeeded(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// Deterministic id of a parameterised interface (IVector<T>, IAsyncOperation<T>, ...):
// the generic interface's id mixed with the element's id by FNV-1a over their 32 bytes.
constexpr GUID DeriveIid(const GUID& generic, const GUID& argument) noexcept {
    uint64_t h1 = 1469598103934665603ull;
    uint64_t h2 = 1099511628211ull * 31;
    auto mix = [&](const GUID& g) {
        const uint8_t bytes[16] = {uint8_t(g.Data1),
                                   uint8_t(g.Data1 >> 8),
                                   uint8_t(g.Data1 >> 16),
                                   uint8_t(g.Data1 >> 24),
                                   uint8_t(g.Data2),
                                   uint8_t(g.Data2 >> 8),
                                   uint8_t(g.Data3),
                                   uint8_t(g.Data3 >> 8),
                                   g.Data4[0],
                                   g.Data4[1],
                                   g.Data4[2],
                                   g.Data4[3],
                                   g.Data4[4],
                                   g.Data4[5],
                                   g.Data4[6],
                                   g.Data4[7]};
        for (uint8_t b : bytes) {
            h1 = (h1 ^ b) * 1099511628211ull;
            h2 = (h2 ^ b) * 14029467366897019727ull;
        }
    };
    mix(generic);
    mix(argument);
    GUID g{uint32_t(h1), uint16_t(h1 >> 32), uint16_t((h1 >> 48 & 0x0FFF) | 0x5000), {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = uint8_t(h2 >> (8 * i));
    g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// ---- strings --------------------------------------------------------------------------
// An immutable, reference-counted UTF-16 text. The null handle is the empty string.
struct HSTRING__;
using HSTRING = HSTRING__*;

// ---- the object model -------------------------------------------------------------------
struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, /*out*/ void** object) noexcept = 0;
    virtual uint32_t AddRef() noexcept = 0;
    virtual uint32_t Release() noexcept = 0;
};

enum class TrustLevel : int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };
static_assert(sizeof(TrustLevel) == 4);

struct IInspectable : IUnknown {
    // *iids is allocated with PlatformAllocate and released by the caller with PlatformFree.
    virtual HRESULT GetIids(/*out*/ uint32_t* count, /*out*/ GUID** iids) noexcept = 0;
    virtual HRESULT GetRuntimeClassName(/*out*/ HSTRING* className) noexcept = 0;
    virtual HRESULT GetTrustLevel(/*out*/ TrustLevel* trustLevel) noexcept = 0;
};

struct IActivationFactory : IInspectable {
    virtual HRESULT ActivateInstance(/*out*/ IInspectable** instance) noexcept = 0;
};

struct IWeakReference : IUnknown {
    // Gives the object (answering iid) while it lives; after it is gone *object is null and S_OK.
    virtual HRESULT Resolve(const GUID& iid, /*out*/ IInspectable** object) noexcept = 0;
};

struct IWeakReferenceSource : IUnknown {
    virtual HRESULT GetWeakReference(/*out*/ IWeakReference** weakReference) noexcept = 0;
};

struct IClosable : IInspectable {
    virtual HRESULT Close() noexcept = 0;
};

// Interface ids. The parameterised ones are derived from these with DeriveIid.
inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IInspectable{0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr GUID IID_IActivationFactory{0x00000035, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IWeakReference{0x00000037, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IWeakReferenceSource{0x00000038, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClosable{0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};

// interface_id<I>::value is the id of interface I; parameterised interfaces specialise it
// through DeriveIid from their element's id.
template <class I> struct interface_id;
template <class I> inline constexpr GUID iid_v = interface_id<I>::value;

#define PLATFORM_INTERFACE_ID(Interface, Guid) \
    template <> struct interface_id<Interface> { static constexpr GUID value = Guid; }

PLATFORM_INTERFACE_ID(IUnknown, IID_IUnknown);
PLATFORM_INTERFACE_ID(IInspectable, IID_IInspectable);
PLATFORM_INTERFACE_ID(IActivationFactory, IID_IActivationFactory);
PLATFORM_INTERFACE_ID(IWeakReference, IID_IWeakReference);
PLATFORM_INTERFACE_ID(IWeakReferenceSource, IID_IWeakReferenceSource);
PLATFORM_INTERFACE_ID(IClosable, IID_IClosable);

// Every binary that makes objects keeps one of these; objects it makes (and the weak
// references to them) hold one count each until they are gone.
struct ModuleCounter {
    long count;  // changed only with atomic operations
};
static_assert(sizeof(ModuleCounter) == sizeof(long), "a module's counter is one word, shared by every binary");

}  // namespace Platform::abi

// ---- exported functions ------------------------------------------------------------------
namespace Platform::abi {
PLATFORM_API HRESULT WindowsCreateString(const char16_t* source, uint32_t length, /*out*/ HSTRING* string) noexcept;
PLATFORM_API HRESULT WindowsDeleteString(HSTRING string) noexcept;
PLATFORM_API HRESULT WindowsDuplicateString(HSTRING string, /*out*/ HSTRING* newString) noexcept;
PLATFORM_API const char16_t* WindowsGetStringRawBuffer(HSTRING string, /*out, may be null*/ uint32_t* length) noexcept;
PLATFORM_API uint32_t WindowsGetStringLen(HSTRING string) noexcept;
PLATFORM_API HRESULT WindowsCompareStringOrdinal(HSTRING string1, HSTRING string2, /*out*/ int32_t* result) noexcept;
PLATFORM_API HRESULT WindowsConcatString(HSTRING string1, HSTRING string2, /*out*/ HSTRING* newString) noexcept;

// Memory that crosses the boundary (GetIids' array).
PLATFORM_API void* PlatformAllocate(size_t size) noexcept;
PLATFORM_API void PlatformFree(void* memory) noexcept;

// Per-thread error information: the message that goes with the last failure raised on this thread.
// Set replaces it; Take hands it out (a new reference, or null when none is set or its code is
// another) and clears it.
PLATFORM_API void PlatformSetErrorInfo(HRESULT code, HSTRING message) noexcept;
PLATFORM_API HSTRING PlatformTakeErrorInfo(HRESULT code) noexcept;

// Stops the process at once, with a report on standard error.
PLATFORM_API void PlatformFailFast(HRESULT code, const char* what) noexcept __attribute__((noreturn));
}  // namespace Platform::abi
