// Binary interfaces of the observable vector and its iterator, for any interface-pointer
// element type. All instantiations share one layout: elements cross as interface pointers.
#pragma once

#include "Platform/abi.h"

namespace Platform::abi {

enum class CollectionChange : int32_t { Reset = 0, ItemInserted = 1, ItemRemoved = 2, ItemChanged = 3 };
static_assert(sizeof(CollectionChange) == 4);

struct EventRegistrationToken {
    int64_t value;
};
static_assert(sizeof(EventRegistrationToken) == 8);

struct IVectorChangedEventArgs : IInspectable {
    virtual HRESULT get_CollectionChange(/*out*/ CollectionChange* change) noexcept = 0;
    virtual HRESULT get_Index(/*out*/ uint32_t* index) noexcept = 0;
};

template <class T> struct IIterator : IInspectable {
    virtual HRESULT get_Current(/*out*/ T* current) noexcept = 0;
    virtual HRESULT get_HasCurrent(/*out*/ bool* hasCurrent) noexcept = 0;
    virtual HRESULT MoveNext(/*out*/ bool* hasCurrent) noexcept = 0;
    virtual HRESULT GetMany(uint32_t capacity, /*out*/ T* items, /*out*/ uint32_t* actual) noexcept = 0;
};

template <class T> struct IIterable : IInspectable { virtual HRESULT First(/*out*/ IIterator<T>** first) noexcept = 0; };

template <class T> struct IVectorView : IInspectable {
    virtual HRESULT GetAt(uint32_t index, /*out*/ T* item) noexcept = 0;
    virtual HRESULT get_Size(/*out*/ uint32_t* size) noexcept = 0;
    virtual HRESULT IndexOf(T value, /*out*/ uint32_t* index, /*out*/ bool* found) noexcept = 0;
    virtual HRESULT GetMany(uint32_t startIndex, uint32_t capacity, /*out*/ T* items, /*out*/ uint32_t* actual) noexcept = 0;
};

// GetAt, GetMany and get_Current hand out new references; SetAt, InsertAt, Append and
// ReplaceAll take their own. A position out of range fails with E_BOUNDS and changes nothing.
template <class T> struct IVector : IInspectable {
    virtual HRESULT GetAt(uint32_t index, /*out*/ T* item) noexcept = 0;
    virtual HRESULT get_Size(/*out*/ uint32_t* size) noexcept = 0;
    virtual HRESULT GetView(/*out*/ IVectorView<T>** view) noexcept = 0;
    virtual HRESULT IndexOf(T value, /*out*/ uint32_t* index, /*out*/ bool* found) noexcept = 0;
    virtual HRESULT SetAt(uint32_t index, T item) noexcept = 0;
    virtual HRESULT InsertAt(uint32_t index, T item) noexcept = 0;
    virtual HRESULT RemoveAt(uint32_t index) noexcept = 0;
    virtual HRESULT Append(T item) noexcept = 0;
    virtual HRESULT RemoveAtEnd() noexcept = 0;
    virtual HRESULT Clear() noexcept = 0;
    virtual HRESULT GetMany(uint32_t startIndex, uint32_t capacity, /*out*/ T* items, /*out*/ uint32_t* actual) noexcept = 0;
    virtual HRESULT ReplaceAll(uint32_t count, T* items) noexcept = 0;
};

template <class T> struct IObservableVector;

template <class T> struct VectorChangedEventHandler : IUnknown {
    virtual HRESULT Invoke(IObservableVector<T>* sender, IVectorChangedEventArgs* args) noexcept = 0;
};

template <class T> struct IObservableVector : IInspectable {
    virtual HRESULT add_VectorChanged(VectorChangedEventHandler<T>* handler, /*out*/ EventRegistrationToken* token) noexcept = 0;
    virtual HRESULT remove_VectorChanged(EventRegistrationToken token) noexcept = 0;
};

inline constexpr GUID IID_IVectorChangedEventArgs{0x575933DF, 0x34FE, 0x4480, {0xAF, 0x15, 0x07, 0x69, 0x1F, 0x3D, 0x5D, 0x9B}};
inline constexpr GUID IID_IIterator_generic{0x6A79E863, 0x4300, 0x459A, {0x99, 0x66, 0xCB, 0xB6, 0x60, 0x96, 0x3E, 0xE1}};
inline constexpr GUID IID_IIterable_generic{0xFAA585EA, 0x6214, 0x4217, {0xAF, 0xDA, 0x7F, 0x46, 0xDE, 0x58, 0x69, 0xB3}};
inline constexpr GUID IID_IVectorView_generic{0xBBE1FA4C, 0xB0E3, 0x4583, {0xBA, 0xEF, 0x1F, 0x1B, 0x2E, 0x48, 0x3E, 0x56}};
inline constexpr GUID IID_IVector_generic{0x913337E9, 0x11A1, 0x4345, {0xA3, 0xA2, 0x4E, 0x7F, 0x95, 0x6E, 0x22, 0x2D}};
inline constexpr GUID IID_IObservableVector_generic{0x5917EB53, 0x50B4, 0x4A0D, {0xB3, 0x09, 0x65, 0x86, 0x2B, 0x3F, 0x1D, 0xBC}};
inline constexpr GUID IID_VectorChangedEventHandler_generic{0x0C051752, 0x9FBF, 0x4C70, {0xAA, 0x0C, 0x0E, 0x4C, 0x82, 0xD9, 0xA7, 0x61}};

PLATFORM_INTERFACE_ID(IVectorChangedEventArgs, IID_IVectorChangedEventArgs);
template <class T> struct interface_id<IIterator<T*>> { static constexpr GUID value = DeriveIid(IID_IIterator_generic, iid_v<T>); };
template <class T> struct interface_id<IIterable<T*>> { static constexpr GUID value = DeriveIid(IID_IIterable_generic, iid_v<T>); };
template <class T> struct interface_id<IVectorView<T*>> { static constexpr GUID value = DeriveIid(IID_IVectorView_generic, iid_v<T>); };
template <class T> struct interface_id<IVector<T*>> { static constexpr GUID value = DeriveIid(IID_IVector_generic, iid_v<T>); };
template <class T> struct interface_id<IObservableVector<T*>> {
    static constexpr GUID value = DeriveIid(IID_IObservableVector_generic, iid_v<T>);
};
template <class T> struct interface_id<VectorChangedEventHandler<T*>> {
    static constexpr GUID value = DeriveIid(IID_VectorChangedEventHandler_generic, iid_v<T>);
};

// Makes a new, empty observable vector whose elements are interface pointers answering
// elementIid (IID_IInspectable for boxed objects). The object answers IVector, IObservableVector
// and IIterable of that element, IInspectable and IWeakReferenceSource, with the ids derived from
// elementIid. owner (may be null) is the module that counts the vector among its live objects.
PLATFORM_API HRESULT PlatformCreateVector(const GUID* elementIid, ModuleCounter* owner, /*out*/ IInspectable** vector) noexcept;

// Makes such a vector holding elements[0 .. count), taking over the caller's reference to each
// (null elements are allowed); its storage is exactly that long. On failure the caller keeps
// its references. Filling a new vector this way costs no reference-count traffic. *vector is
// the new vector's IVector interface for elementIid (also its identity), so a caller that made
// it needs no query for that interface.
PLATFORM_API HRESULT PlatformCreateVectorOf(const GUID* elementIid, ModuleCounter* owner, uint32_t count,
                                            /*in, taken over*/ IInspectable** elements,
                                            /*out*/ IInspectable** vector) noexcept;

}  // namespace Platform::abi
