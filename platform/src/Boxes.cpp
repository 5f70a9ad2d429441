// Boxed scalars: one object per value, holding the payload itself (a string box holds its own
// reference to the text), and the type-code names and text forms shared by every object.
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/abi_component.h"
#include "Platform/implements.h"
#include "Boundary.h"
#include "PlacedObject.h"
#include "ErrorReport.h"
#include "StringsInBlock.h"

namespace Platform::abi {
namespace {

// Full names indexed by type code; the short name is the part after "Platform.".
constexpr size_t kPrefixLength = 9;  // "Platform."
constexpr const char16_t* kFullNames[] = {
    u"Platform.Empty",
    u"Platform.Object",
    nullptr,
    u"Platform.Boolean",
    u"Platform.Char16",
    u"Platform.Int8",
    u"Platform.UInt8",
    u"Platform.Int16",
    u"Platform.UInt16",
    u"Platform.Int32",
    u"Platform.UInt32",
    u"Platform.Int64",
    u"Platform.UInt64",
    u"Platform.Single",
    u"Platform.Double",
    nullptr,
    u"Platform.DateTime",
    nullptr,
    u"Platform.String",
    u"Platform.TimeSpan",
    u"Platform.Point",
    u"Platform.Size",
    u"Platform.Rect",
    u"Platform.Guid",
    u"Platform.Custom",
};
constexpr const char16_t* kByteArrayName = u"Platform.UInt8Array";
constexpr const char16_t* kUnknownCodeName = u"Platform.TypeCode";

const char16_t* FullName(TypeCode code) noexcept {
    if (code == TypeCode::UInt8Array) return kByteArrayName;
    auto i = static_cast<uint32_t>(code);
    if (i < std::size(kFullNames) && kFullNames[i]) return kFullNames[i];
    return nullptr;
}

// The scalar kinds, each boxed by a Box of a fixed size (byte arrays have a box of their own).
bool IsBoxable(TypeCode code) noexcept {
    switch (code) {
    case TypeCode::Boolean:
    case TypeCode::Char16:
    case TypeCode::UInt8:
    case TypeCode::Int16:
    case TypeCode::UInt16:
    case TypeCode::Int32:
    case TypeCode::UInt32:
    case TypeCode::Int64:
    case TypeCode::UInt64:
    case TypeCode::Single:
    case TypeCode::Double:
    case TypeCode::DateTime:
    case TypeCode::String:
    case TypeCode::TimeSpan:
    case TypeCode::Point:
    case TypeCode::Size:
    case TypeCode::Rect:
    case TypeCode::Guid: return true;
    default: return false;
    }
}

// The short name of a kind ("Int32"), in UTF-8, for messages.
std::string ShortName(TypeCode code) {
    const char16_t* full = FullName(code);
    std::string name;
    for (const char16_t* c = full ? full + kPrefixLength : u"unknown kind"; *c; ++c) name += static_cast<char>(*c);
    return name;
}

// E_NOINTERFACE for a read of another kind than the box holds, naming both kinds.
HRESULT ReportWrongKind(TypeCode held, TypeCode asked) noexcept {
    try {
        return Report(E_NOINTERFACE, "the box holds " + ShortName(held) + ", not " + ShortName(asked));
    } catch (...) {
        return E_NOINTERFACE;
    }
}

HRESULT MakeString(std::u16string_view text, HSTRING* out) noexcept {
    return WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), out);
}

// ---- text forms ----
// Large enough for any number, four floats with separators or a braced GUID.
class TextBuffer {
public:
    void Append(std::u16string_view text) noexcept {
        for (char16_t c : text) m_text[m_length++] = c;
    }
    void AppendAscii(const char* first, const char* last) noexcept {
        while (first != last) m_text[m_length++] = static_cast<unsigned char>(*first++);
    }
    template <class T> void AppendNumber(T value) noexcept {
        char digits[48] = {};
        auto result = std::to_chars(digits, digits + sizeof(digits), value);
        AppendAscii(digits, result.ptr);
    }
    void AppendHex(uint64_t value, int digitCount) noexcept {
        static constexpr char16_t kDigits[] = u"0123456789abcdef";
        for (int shift = (digitCount - 1) * 4; shift >= 0; shift -= 4) m_text[m_length++] = kDigits[(value >> shift) & 0xF];
    }
    void AppendList(std::initializer_list<float> values) noexcept {
        for (const float* v = values.begin(); v != values.end(); ++v) {
            if (v != values.begin()) Append(u", ");
            AppendNumber(*v);
        }
    }
    HRESULT ToString(HSTRING* out) const noexcept { return MakeString({m_text, m_length}, out); }

private:
    char16_t m_text[128];
    size_t m_length = 0;
};

void AppendGuid(TextBuffer& text, const GUID& g) noexcept {
    text.Append(u"{");
    text.AppendHex(g.Data1, 8);
    text.Append(u"-");
    text.AppendHex(g.Data2, 4);
    text.Append(u"-");
    text.AppendHex(g.Data3, 4);
    text.Append(u"-");
    text.AppendHex(g.Data4[0], 2);
    text.AppendHex(g.Data4[1], 2);
    text.Append(u"-");
    for (int i = 2; i < 8; ++i) text.AppendHex(g.Data4[i], 2);
    text.Append(u"}");
}

// The text of a boxable payload.
HRESULT PayloadText(const BoxPayload& p, HSTRING* out) noexcept {
    TextBuffer text;
    switch (p.type) {
    case TypeCode::Boolean: text.Append(p.boolean ? u"true" : u"false"); break;
    case TypeCode::Char16: text.Append({&p.char16, 1}); break;
    case TypeCode::UInt8: text.AppendNumber(p.uint8); break;
    case TypeCode::Int16: text.AppendNumber(p.int16); break;
    case TypeCode::UInt16: text.AppendNumber(p.uint16); break;
    case TypeCode::Int32: text.AppendNumber(p.int32); break;
    case TypeCode::UInt32: text.AppendNumber(p.uint32); break;
    case TypeCode::Int64: text.AppendNumber(p.int64); break;
    case TypeCode::UInt64: text.AppendNumber(p.uint64); break;
    case TypeCode::Single: text.AppendNumber(p.single); break;
    case TypeCode::Double: text.AppendNumber(p.float64); break;
    case TypeCode::DateTime: text.AppendNumber(p.dateTime.UniversalTime); break;
    case TypeCode::TimeSpan: text.AppendNumber(p.timeSpan.Duration); break;
    case TypeCode::String: return WindowsDuplicateString(p.string, out);
    case TypeCode::Point: text.AppendList({p.point.X, p.point.Y}); break;
    case TypeCode::Size: text.AppendList({p.size.Width, p.size.Height}); break;
    case TypeCode::Rect: text.AppendList({p.rect.X, p.rect.Y, p.rect.Width, p.rect.Height}); break;
    case TypeCode::Guid: AppendGuid(text, p.guid); break;
    default: return E_INVALIDARG;
    }
    return text.ToString(out);
}

// Reads any object's IPropertyValue into a payload; the string, if any, is a new reference.
HRESULT ReadPayload(IPropertyValue* value, BoxPayload* p) noexcept {
    *p = BoxPayload{};
    HRESULT hr = value->get_Type(&p->type);
    if (Failed(hr)) return hr;
    switch (p->type) {
    case TypeCode::Boolean: return value->GetBoolean(&p->boolean);
    case TypeCode::Char16: return value->GetChar16(&p->char16);
    case TypeCode::UInt8: return value->GetUInt8(&p->uint8);
    case TypeCode::Int16: return value->GetInt16(&p->int16);
    case TypeCode::UInt16: return value->GetUInt16(&p->uint16);
    case TypeCode::Int32: return value->GetInt32(&p->int32);
    case TypeCode::UInt32: return value->GetUInt32(&p->uint32);
    case TypeCode::Int64: return value->GetInt64(&p->int64);
    case TypeCode::UInt64: return value->GetUInt64(&p->uint64);
    case TypeCode::Single: return value->GetSingle(&p->single);
    case TypeCode::Double: return value->GetDouble(&p->float64);
    case TypeCode::DateTime: return value->GetDateTime(&p->dateTime);
    case TypeCode::TimeSpan: return value->GetTimeSpan(&p->timeSpan);
    case TypeCode::String: return value->GetString(&p->string);
    case TypeCode::Point: return value->GetPoint(&p->point);
    case TypeCode::Size: return value->GetSize(&p->size);
    case TypeCode::Rect: return value->GetRect(&p->rect);
    case TypeCode::Guid: return value->GetGuid(&p->guid);
    default: return E_INVALIDARG;
    }
}

// The bytes of a payload's value (every member of the union starts there).
unsigned char* ValueBytes(BoxPayload& p) noexcept { return reinterpret_cast<unsigned char*>(&p.int64); }
const unsigned char* ValueBytes(const BoxPayload& p) noexcept { return reinterpret_cast<const unsigned char*>(&p.int64); }

// Rectangles and GUIDs take 16 bytes; every other kind fits in 8.
constexpr size_t kSmallValue = 8;
constexpr size_t kLargeValue = sizeof(BoxPayload) - offsetof(BoxPayload, int64);
bool NeedsLargeValue(TypeCode type) noexcept { return type == TypeCode::Rect || type == TypeCode::Guid; }

// The owner of a box made in an ObjectBlock: none. The block's maker counts in its module for
// everything in the block, so such a box spends no word on a counter.
class NoOwner {
public:
    explicit NoOwner(ModuleCounter*) noexcept {}
    static constexpr ModuleCounter* get() noexcept { return nullptr; }
};

// A box keeps its kind and only as many bytes of the value as the kind needs, so that a number,
// a date or a string makes a 40-byte object (32 in a block, without an owner). IStringable,
// seldom asked for, is answered by a separate small object (BoxText) made on request.
template <size_t ValueSize, class OwnerPolicy> class Box final
    : public impl::ObjectBase<Box<ValueSize, OwnerPolicy>, OwnerPolicy, IPropertyValue> {
    using Base = impl::ObjectBase<Box<ValueSize, OwnerPolicy>, OwnerPolicy, IPropertyValue>;

public:
    // Takes the payload as it is, string reference included. blockOffset: where the box sits in
    // an ObjectBlock, 0 for a box allocated on its own.
    Box(const BoxPayload& payload, ModuleCounter* owner, uint32_t blockOffset = 0) noexcept
        : Base(OwnerPolicy(owner)), m_type(payload.type), m_blockOffset(blockOffset) {
        std::memcpy(m_value, ValueBytes(payload), ValueSize);
    }
    ~Box() {
        if (m_type == TypeCode::String) WindowsDeleteString(Payload().string);
    }

    // The payload, string borrowed.
    BoxPayload Payload() const noexcept {
        BoxPayload p{};
        p.type = m_type;
        std::memcpy(ValueBytes(p), m_value, ValueSize);
        return p;
    }

    HRESULT QueryInterface(const GUID& iid, void** out) noexcept override;

    // Every kind has its own runtime class name, so this replaces the single static name.
    const char16_t* RuntimeClassNameText() const noexcept { return FullName(m_type); }

    HRESULT get_Type(TypeCode* type) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, type, [&] {
            *type = m_type;
            return S_OK;
        });
    }
    HRESULT GetBoolean(bool* v) noexcept override { return Read(TypeCode::Boolean, &BoxPayload::boolean, v); }
    HRESULT GetChar16(char16_t* v) noexcept override { return Read(TypeCode::Char16, &BoxPayload::char16, v); }
    HRESULT GetUInt8(uint8_t* v) noexcept override { return Read(TypeCode::UInt8, &BoxPayload::uint8, v); }
    HRESULT GetInt16(int16_t* v) noexcept override { return Read(TypeCode::Int16, &BoxPayload::int16, v); }
    HRESULT GetUInt16(uint16_t* v) noexcept override { return Read(TypeCode::UInt16, &BoxPayload::uint16, v); }
    HRESULT GetInt32(int32_t* v) noexcept override { return Read(TypeCode::Int32, &BoxPayload::int32, v); }
    HRESULT GetUInt32(uint32_t* v) noexcept override { return Read(TypeCode::UInt32, &BoxPayload::uint32, v); }
    HRESULT GetInt64(int64_t* v) noexcept override { return Read(TypeCode::Int64, &BoxPayload::int64, v); }
    HRESULT GetUInt64(uint64_t* v) noexcept override { return Read(TypeCode::UInt64, &BoxPayload::uint64, v); }
    HRESULT GetSingle(float* v) noexcept override { return Read(TypeCode::Single, &BoxPayload::single, v); }
    HRESULT GetDouble(double* v) noexcept override { return Read(TypeCode::Double, &BoxPayload::float64, v); }
    HRESULT GetDateTime(DateTime* v) noexcept override { return Read(TypeCode::DateTime, &BoxPayload::dateTime, v); }
    HRESULT GetTimeSpan(TimeSpan* v) noexcept override { return Read(TypeCode::TimeSpan, &BoxPayload::timeSpan, v); }
    HRESULT GetPoint(Point* v) noexcept override { return Read(TypeCode::Point, &BoxPayload::point, v); }
    HRESULT GetSize(Size* v) noexcept override { return Read(TypeCode::Size, &BoxPayload::size, v); }
    HRESULT GetRect(Rect* v) noexcept override { return Read(TypeCode::Rect, &BoxPayload::rect, v); }
    HRESULT GetGuid(GUID* v) noexcept override { return Read(TypeCode::Guid, &BoxPayload::guid, v); }
    HRESULT GetString(HSTRING* v) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, v, [&] {
            if (m_type != TypeCode::String) return ReportWrongKind(m_type, TypeCode::String);
            return WindowsDuplicateString(Payload().string, v);
        });
    }

private:
    friend Base;
    // Frees the box as it was made: alone, or by ending its hold on the block it sits in.
    void FinalRelease() noexcept { FreeAsPlaced(this, m_blockOffset); }

    template <class T> HRESULT Read(TypeCode type, T BoxPayload::*member, T* out) const noexcept {
        return Invoke(ExceptionPolicy::FailFast, out, [&] {
            if (m_type != type) return ReportWrongKind(m_type, type);
            *out = Payload().*member;
            return S_OK;
        });
    }

    TypeCode m_type;
    uint32_t m_blockOffset;
    alignas(8) unsigned char m_value[ValueSize];
};

using SmallBox = Box<kSmallValue, impl::RuntimeOwner>;
using LargeBox = Box<kLargeValue, impl::RuntimeOwner>;
using PlacedSmallBox = Box<kSmallValue, NoOwner>;
using PlacedLargeBox = Box<kLargeValue, NoOwner>;
static_assert(sizeof(SmallBox) == 40, "a box of a number or string is three words and its payload");
static_assert(sizeof(PlacedSmallBox) == 32, "a box in a block is two words and its payload");

// A box's IStringable: its own reference count and a reference on the box; every other member
// is the box's, so that it is one more interface of the box.
class BoxText final : public IStringable {
public:
    BoxText(IPropertyValue* box, ModuleCounter* owner) noexcept : m_box(box), m_owner(owner) {
        m_box->AddRef();
        impl::ModuleAddRef(m_owner);
    }

    HRESULT QueryInterface(const GUID& iid, void** out) noexcept override { return m_box->QueryInterface(iid, out); }
    uint32_t AddRef() noexcept override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() noexcept override {
        uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            ModuleCounter* owner = m_owner;
            m_box->Release();
            delete this;
            impl::ModuleRelease(owner);
        }
        return left;
    }
    HRESULT GetIids(uint32_t* count, GUID** iids) noexcept override { return m_box->GetIids(count, iids); }
    HRESULT GetRuntimeClassName(HSTRING* name) noexcept override { return m_box->GetRuntimeClassName(name); }
    HRESULT GetTrustLevel(TrustLevel* level) noexcept override { return m_box->GetTrustLevel(level); }

    HRESULT ToString(HSTRING* text) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, text, [&] {
            BoxPayload payload;
            HRESULT hr = ReadPayload(m_box, &payload);
            if (Failed(hr)) return hr;
            hr = PayloadText(payload, text);
            if (payload.type == TypeCode::String) WindowsDeleteString(payload.string);
            return hr;
        });
    }

private:
    ~BoxText() = default;

    std::atomic<uint32_t> m_refs{1};
    IPropertyValue* m_box;  // a reference of its own
    ModuleCounter* m_owner;
};

template <size_t ValueSize, class OwnerPolicy> HRESULT Box<ValueSize, OwnerPolicy>::QueryInterface(const GUID& iid, void** out) noexcept {
    if (!out || !(iid == IID_IStringable)) return Base::QueryInterface(iid, out);
    auto* text = new (std::nothrow) BoxText(this, this->Owner());
    *out = text ? static_cast<IStringable*>(text) : nullptr;
    return text ? S_OK : E_OUTOFMEMORY;
}

// The vtable of a box's default interface: an object whose first word is one of these is one of
// our boxes, so its payload can be read directly.
template <class B> const void* VtableOf() noexcept {
    static const B sample(BoxPayload{}, nullptr);
    return *reinterpret_cast<const void* const*>(static_cast<const IPropertyValue*>(&sample));
}

template <class B> bool ReadIfKind(const void* vtable, const void* known, IInspectable* object, BoxPayload* payload) noexcept {
    if (vtable != known) return false;
    *payload = static_cast<const B*>(static_cast<IPropertyValue*>(object))->Payload();
    return true;
}

// A box of a byte array: its bytes follow the object in the same allocation, so that a BLOB
// cell costs one allocation. It has no scalar value: every scalar getter fails.
class ByteArrayBox final : public impl::Implements<ByteArrayBox, IPropertyValue, IByteArrayValue> {
    using Base = impl::Implements<ByteArrayBox, IPropertyValue, IByteArrayValue>;

public:
    // A box holding a copy of the bytes; null when memory is short.
    static ByteArrayBox* Make(const ByteArray& bytes, ModuleCounter* owner) noexcept {
        void* memory = ::operator new(sizeof(ByteArrayBox) + bytes.length, std::nothrow);
        if (!memory) return nullptr;
        auto* box = new (memory) ByteArrayBox(bytes.length, owner);
        if (bytes.length > 0) std::memcpy(box->Bytes(), bytes.data, bytes.length);
        return box;
    }
    // An empty box with no room for bytes (the sample whose vtable identifies the kind).
    explicit ByteArrayBox(ModuleCounter* owner) noexcept : ByteArrayBox(0, owner) {}

    BoxPayload Payload() const noexcept {
        BoxPayload p{};
        p.type = TypeCode::UInt8Array;
        p.bytes = {m_length > 0 ? Bytes() : nullptr, m_length};
        return p;
    }

    const char16_t* RuntimeClassNameText() const noexcept { return kByteArrayName; }

    HRESULT GetUInt8Array(uint32_t* length, const uint8_t** data) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, length, data, [&] {
            *length = m_length;
            *data = m_length > 0 ? Bytes() : nullptr;
            return S_OK;
        });
    }

    HRESULT get_Type(TypeCode* type) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, type, [&] {
            *type = TypeCode::UInt8Array;
            return S_OK;
        });
    }
    HRESULT GetBoolean(bool* v) noexcept override { return NoScalar(v); }
    HRESULT GetChar16(char16_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetUInt8(uint8_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetInt16(int16_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetUInt16(uint16_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetInt32(int32_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetUInt32(uint32_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetInt64(int64_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetUInt64(uint64_t* v) noexcept override { return NoScalar(v); }
    HRESULT GetSingle(float* v) noexcept override { return NoScalar(v); }
    HRESULT GetDouble(double* v) noexcept override { return NoScalar(v); }
    HRESULT GetDateTime(DateTime* v) noexcept override { return NoScalar(v); }
    HRESULT GetTimeSpan(TimeSpan* v) noexcept override { return NoScalar(v); }
    HRESULT GetString(HSTRING* v) noexcept override { return NoScalar(v); }
    HRESULT GetPoint(Point* v) noexcept override { return NoScalar(v); }
    HRESULT GetSize(Size* v) noexcept override { return NoScalar(v); }
    HRESULT GetRect(Rect* v) noexcept override { return NoScalar(v); }
    HRESULT GetGuid(GUID* v) noexcept override { return NoScalar(v); }

private:
    friend class impl::ObjectBase<ByteArrayBox, impl::RuntimeOwner, IPropertyValue, IByteArrayValue>;

    ByteArrayBox(uint32_t length, ModuleCounter* owner) noexcept : Base(owner), m_length(length) {}

    // Made by Make in memory of its own size, so freed the same way.
    void FinalRelease() noexcept {
        this->~ByteArrayBox();
        ::operator delete(this);
    }

    uint8_t* Bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Bytes() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }

    template <class T> static HRESULT NoScalar(T* out) noexcept {
        return Invoke(ExceptionPolicy::FailFast, out, [&] { return E_NOINTERFACE; });
    }

    uint32_t m_length;
};

const void* ByteArrayVtable() noexcept {
    static const ByteArrayBox sample(nullptr);
    return *reinterpret_cast<const void* const*>(static_cast<const IPropertyValue*>(&sample));
}

HRESULT MakeByteArrayBox(const ByteArray& bytes, ModuleCounter* owner, IInspectable** box) noexcept {
    if (bytes.length > 0 && !bytes.data) return E_INVALIDARG;
    ByteArrayBox* made = ByteArrayBox::Make(bytes, owner);
    if (!made) return E_OUTOFMEMORY;
    *box = made->GetInspectable();
    return S_OK;
}

// The vtables of the platform's boxes, learnt when the library is loaded (before any other
// binary can call it), so that reading a box checks no guard of a local static.
struct KnownBoxes {
    const void* placedSmall = VtableOf<PlacedSmallBox>();
    const void* small = VtableOf<SmallBox>();
    const void* placedLarge = VtableOf<PlacedLargeBox>();
    const void* large = VtableOf<LargeBox>();
    const void* bytes = ByteArrayVtable();
};
const KnownBoxes kKnownBoxes;

}  // namespace

HRESULT PlatformReadBox(IInspectable* object, BoxPayload* payload) noexcept {
    if (!object || !payload) return S_FALSE;
    const KnownBoxes& known = kKnownBoxes;
    const void* vtable = *reinterpret_cast<const void* const*>(object);
    bool read = ReadIfKind<PlacedSmallBox>(vtable, known.placedSmall, object, payload) ||
                ReadIfKind<SmallBox>(vtable, known.small, object, payload) ||
                ReadIfKind<PlacedLargeBox>(vtable, known.placedLarge, object, payload) ||
                ReadIfKind<LargeBox>(vtable, known.large, object, payload) ||
                ReadIfKind<ByteArrayBox>(vtable, known.bytes, object, payload);
    return read ? S_OK : S_FALSE;
}

namespace {

// The payload a box keeps of what it was given: a boolean as 0 or 1, its own reference to the
// string (shared with a string of the block the box is made in, if any). E_INVALIDARG for a
// kind a box cannot hold.
HRESULT BoxedCopy(const BoxPayload& payload, BoxPayload& copy, const ObjectBlock* block = nullptr) noexcept {
    if (!IsBoxable(payload.type)) {
        try {
            return Report(E_INVALIDARG, "no box holds the kind " + std::to_string(static_cast<int32_t>(payload.type)));
        } catch (...) {
            return E_INVALIDARG;
        }
    }
    copy = payload;
    if (copy.type == TypeCode::Boolean) {
        // The byte comes across the boundary: any non-zero value is true.
        unsigned char byte;
        std::memcpy(&byte, &payload.boolean, 1);
        copy.boolean = byte != 0;
    } else if (copy.type == TypeCode::String) {
        return block ? DuplicateStringFor(block, payload.string, &copy.string) : WindowsDuplicateString(payload.string, &copy.string);
    }
    return S_OK;
}

// Makes the box of copy allocated on its own, or gives the string back.
HRESULT MakeBox(const BoxPayload& copy, ModuleCounter* owner, IInspectable** box) noexcept {
    IInspectable* made = nullptr;
    if (NeedsLargeValue(copy.type)) {
        if (auto* large = new (std::nothrow) LargeBox(copy, owner)) made = large->GetInspectable();
    } else {
        if (auto* small = new (std::nothrow) SmallBox(copy, owner)) made = small->GetInspectable();
    }
    if (!made) {
        if (copy.type == TypeCode::String) WindowsDeleteString(copy.string);
        return E_OUTOFMEMORY;
    }
    *box = made;
    return S_OK;
}

// Makes the box of copy at offset bytes into block.
IInspectable* PlaceBox(const BoxPayload& copy, ObjectBlock* block, uint32_t offset) noexcept {
    void* memory = reinterpret_cast<std::byte*>(block) + offset;
    if (NeedsLargeValue(copy.type)) return (new (memory) PlacedLargeBox(copy, nullptr, offset))->GetInspectable();
    return (new (memory) PlacedSmallBox(copy, nullptr, offset))->GetInspectable();
}

}  // namespace

HRESULT PlatformCreateBox(const BoxPayload* payload, ModuleCounter* owner, IInspectable** box) noexcept {
    return Invoke(ExceptionPolicy::FailFast, box, [&] {
        if (!payload) return E_POINTER;
        if (payload->type == TypeCode::UInt8Array) return MakeByteArrayBox(payload->bytes, owner, box);
        BoxPayload copy;
        HRESULT hr = BoxedCopy(*payload, copy);
        if (Failed(hr)) return hr;
        return MakeBox(copy, owner, box);
    });
}

uint32_t PlatformBoxSize(TypeCode type) noexcept {
    if (!IsBoxable(type)) return 0;
    return NeedsLargeValue(type) ? sizeof(PlacedLargeBox) : sizeof(PlacedSmallBox);
}

HRESULT PlatformCreateBoxIn(ObjectBlock* block, uint32_t offset, const BoxPayload* payload, ModuleCounter* owner,
                            IInspectable** box) noexcept {
    return Invoke(ExceptionPolicy::FailFast, box, [&] {
        if (!block || !payload) return E_POINTER;
        if (offset == 0 || offset % 8 != 0) return E_INVALIDARG;
        if (owner) return Report(E_INVALIDARG, "a box in a block counts in its block's module, not in an owner of its own");
        BoxPayload copy;
        HRESULT hr = BoxedCopy(*payload, copy, block);
        if (Failed(hr)) return hr;
        *box = PlaceBox(copy, block, offset);
        return S_OK;
    });
}

TypeCode PlatformGetTypeCode(IInspectable* object) noexcept {
    if (!object) return TypeCode::Empty;
    IPropertyValue* value = nullptr;
    if (Failed(object->QueryInterface(IID_IPropertyValue, reinterpret_cast<void**>(&value))) || !value) return TypeCode::Object;
    TypeCode type = TypeCode::Object;
    if (Failed(value->get_Type(&type))) type = TypeCode::Object;
    value->Release();
    return type;
}

HRESULT PlatformGetTypeName(IInspectable* object, HSTRING* name) noexcept {
    return Invoke(ExceptionPolicy::FailFast, name, [&] {
        if (!object) return S_OK;
        TypeCode type = PlatformGetTypeCode(object);
        if (IsBoxable(type) || type == TypeCode::UInt8Array) return MakeString(FullName(type), name);
        return object->GetRuntimeClassName(name);
    });
}

HRESULT PlatformGetObjectText(IInspectable* object, HSTRING* text) noexcept {
    return Invoke(ExceptionPolicy::FailFast, text, [&] {
        if (!object) return S_OK;

        IPropertyValue* value = nullptr;
        if (Succeeded(object->QueryInterface(IID_IPropertyValue, reinterpret_cast<void**>(&value))) && value) {
            BoxPayload payload;
            HRESULT hr = ReadPayload(value, &payload);
            value->Release();
            if (Succeeded(hr)) {
                hr = PayloadText(payload, text);
                if (payload.type == TypeCode::String) WindowsDeleteString(payload.string);
                return hr;
            }
            // A value of a kind without a text form (Custom, say) is described like any object.
        }

        IStringable* stringable = nullptr;
        if (Succeeded(object->QueryInterface(IID_IStringable, reinterpret_cast<void**>(&stringable))) && stringable) {
            HRESULT hr = stringable->ToString(text);
            stringable->Release();
            return hr;
        }
        return object->GetRuntimeClassName(text);
    });
}

const char16_t* PlatformGetTypeCodeName(TypeCode code) noexcept {
    const char16_t* full = FullName(code);
    return full ? full + kPrefixLength : kUnknownCodeName;
}

}  // namespace Platform::abi
