// Binary interface of boxed values: one scalar of a kind in the type-code table, carried by an
// object. get_Type reports the type code; a Get* member of another kind fails with E_NOINTERFACE.
#pragma once

#include "Platform/abi.h"

namespace Platform::abi {

enum class TypeCode : int32_t {
    Empty = 0,
    Object = 1,
    Boolean = 3,
    Char16 = 4,
    Int8 = 5,
    UInt8 = 6,
    Int16 = 7,
    UInt16 = 8,
    Int32 = 9,
    UInt32 = 10,
    Int64 = 11,
    UInt64 = 12,
    Single = 13,
    Double = 14,
    DateTime = 16,
    String = 18,
    TimeSpan = 19,
    Point = 20,
    Size = 21,
    Rect = 22,
    Guid = 23,
    Custom = 24,
    UInt8Array = 1030  // an array of bytes (IByteArrayValue)
};
static_assert(sizeof(TypeCode) == 4);

struct DateTime {
    int64_t UniversalTime;  // 100-nanosecond ticks
};
struct TimeSpan {
    int64_t Duration;  // 100-nanosecond ticks
};
struct Point {
    float X, Y;
};
struct Size {
    float Width, Height;
};
struct Rect {
    float X, Y, Width, Height;
};
static_assert(sizeof(DateTime) == 8 && sizeof(TimeSpan) == 8);
static_assert(sizeof(Point) == 8 && sizeof(Size) == 8 && sizeof(Rect) == 16);

struct IPropertyValue : IInspectable {
    virtual HRESULT get_Type(/*out*/ TypeCode* type) noexcept = 0;
    virtual HRESULT GetBoolean(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT GetChar16(/*out*/ char16_t* value) noexcept = 0;
    virtual HRESULT GetUInt8(/*out*/ uint8_t* value) noexcept = 0;
    virtual HRESULT GetInt16(/*out*/ int16_t* value) noexcept = 0;
    virtual HRESULT GetUInt16(/*out*/ uint16_t* value) noexcept = 0;
    virtual HRESULT GetInt32(/*out*/ int32_t* value) noexcept = 0;
    virtual HRESULT GetUInt32(/*out*/ uint32_t* value) noexcept = 0;
    virtual HRESULT GetInt64(/*out*/ int64_t* value) noexcept = 0;
    virtual HRESULT GetUInt64(/*out*/ uint64_t* value) noexcept = 0;
    virtual HRESULT GetSingle(/*out*/ float* value) noexcept = 0;
    virtual HRESULT GetDouble(/*out*/ double* value) noexcept = 0;
    virtual HRESULT GetDateTime(/*out*/ DateTime* value) noexcept = 0;
    virtual HRESULT GetTimeSpan(/*out*/ TimeSpan* value) noexcept = 0;
    virtual HRESULT GetString(/*out*/ HSTRING* value) noexcept = 0;  // a new reference
    virtual HRESULT GetPoint(/*out*/ Point* value) noexcept = 0;
    virtual HRESULT GetSize(/*out*/ Size* value) noexcept = 0;
    virtual HRESULT GetRect(/*out*/ Rect* value) noexcept = 0;
    virtual HRESULT GetGuid(/*out*/ GUID* value) noexcept = 0;
};

// The bytes of a byte-array box (type code UInt8Array), which answers this interface besides
// IPropertyValue; no other box does. The pointer is borrowed: it stays valid, and the bytes
// unchanged, while the box lives (boxes never change). A zero-length array is valid: *data may
// then be null. The box's scalar getters (GetInt32, ...) fail with E_NOINTERFACE.
struct IByteArrayValue : IInspectable {
    virtual HRESULT GetUInt8Array(/*out*/ uint32_t* length, /*out*/ const uint8_t** data) noexcept = 0;
};

// An object's text form.
struct IStringable : IInspectable {
    virtual HRESULT ToString(/*out*/ HSTRING* text) noexcept = 0;
};

inline constexpr GUID IID_IPropertyValue{0x4BD682DD, 0x7554, 0x40E9, {0x9A, 0x9B, 0x82, 0x65, 0x4E, 0xDE, 0x7E, 0x62}};
inline constexpr GUID IID_IByteArrayValue{0x3E5C8A41, 0x2D07, 0x4B96, {0xA1, 0x5F, 0x6B, 0x0C, 0x94, 0xD2, 0x37, 0x08}};
inline constexpr GUID IID_IStringable{0x96369F54, 0x8EB6, 0x48F0, {0xAB, 0xCE, 0xC1, 0xB2, 0x11, 0xE6, 0x27, 0xC3}};

PLATFORM_INTERFACE_ID(IPropertyValue, IID_IPropertyValue);
PLATFORM_INTERFACE_ID(IStringable, IID_IStringable);
PLATFORM_INTERFACE_ID(IByteArrayValue, IID_IByteArrayValue);

// The bytes of a byte-array payload: on create the box copies them (data may be null when
// length is 0); from PlatformReadBox they are borrowed, valid while the box lives.
struct ByteArray {
    const uint8_t* data;
    uint32_t length;
};

// One payload for every kind; the member named by `type` is the one read.
struct BoxPayload {
    TypeCode type;
    union {
        bool boolean;
        char16_t char16;
        uint8_t uint8;
        int16_t int16;
        uint16_t uint16;
        int32_t int32;
        uint32_t uint32;
        int64_t int64;
        uint64_t uint64;
        float single;
        double float64;
        DateTime dateTime;
        TimeSpan timeSpan;
        HSTRING string;  // borrowed: the box takes its own reference
        Point point;
        Size size;
        Rect rect;
        GUID guid;
        ByteArray bytes;
    };
};
static_assert(sizeof(BoxPayload) == 24, "the payload keeps its size: a byte array fits beside the GUID");
static_assert(alignof(BoxPayload) == 8, "the payload keeps its alignment: its value starts at offset 8");

// Makes a box answering IPropertyValue, IStringable, IInspectable and IWeakReferenceSource
// (a byte-array box answers IByteArrayValue instead of IStringable). Its runtime class name is
// the kind's full name ("Platform.Int32", ...). E_INVALIDARG for a type code that a box cannot
// hold (Empty, Object, Int8, Custom, unknown), or for a byte array of a non-zero length
// without data. owner may be null.
PLATFORM_API HRESULT PlatformCreateBox(const BoxPayload* payload, ModuleCounter* owner, /*out*/ IInspectable** box) noexcept;

// Reads a platform box without a reference count or an interface query: S_OK with the kind
// and value in *payload (a string is borrowed: valid while the box lives), S_FALSE for any
// other object (including null and boxes of other implementations). A byte array's bytes are
// borrowed the same way. Published: the projections read boxes through it (the Python one
// through ctypes), so its signature and the layout of BoxPayload stay as they are.
PLATFORM_API HRESULT PlatformReadBox(IInspectable* object, /*out*/ BoxPayload* payload) noexcept;

// The type code of any object: a box's kind, Object for any other object, Empty for null.
PLATFORM_API TypeCode PlatformGetTypeCode(IInspectable* object) noexcept;
// The type's full name: a box's kind name ("Platform.Single"), otherwise the object's runtime
// class name; null for a null object.
PLATFORM_API HRESULT PlatformGetTypeName(IInspectable* object, /*out*/ HSTRING* name) noexcept;
// The object's text form: IStringable when answered, else its runtime class name; "" for null.
PLATFORM_API HRESULT PlatformGetObjectText(IInspectable* object, /*out*/ HSTRING* text) noexcept;
// The name of a type code ("Int32", ...); "Platform.TypeCode" for a code outside the table.
PLATFORM_API const char16_t* PlatformGetTypeCodeName(TypeCode code) noexcept;

}  // namespace Platform::abi
