// Boxed scalars: one object per value, holding the payload itself (a string box holds its own
// reference to the text), and the type-code names and text forms shared by every object.
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string_view>
#include <system_error>

#include "Platform/abi_boxes.h"
#include "Platform/implements.h"

namespace Platform::abi {
namespace {

// Full names indexed by type code; the short name is the part after "Platform.".
constexpr size_t kPrefixLength = 9;  // "Platform."
constexpr const char16_t* kFullNames[] = {
    u"Platform.Empty",  u"Platform.Object",  nullptr,           u"Platform.Boolean", u"Platform.Char16",
    u"Platform.Int8",   u"Platform.UInt8",   u"Platform.Int16", u"Platform.UInt16",  u"Platform.Int32",
    u"Platform.UInt32", u"Platform.Int64",   u"Platform.UInt64", u"Platform.Single", u"Platform.Double",
    nullptr,            u"Platform.DateTime", nullptr,          u"Platform.String",  u"Platform.TimeSpan",
    u"Platform.Point",  u"Platform.Size",    u"Platform.Rect",  u"Platform.Guid",    u"Platform.Custom",
};
constexpr const char16_t* kUnknownCodeName = u"Platform.TypeCode";

const char16_t* FullName(TypeCode code) noexcept {
    auto i = static_cast<uint32_t>(code);
    if (i < std::size(kFullNames) && kFullNames[i]) return kFullNames[i];
    return nullptr;
}

bool IsBoxable(TypeCode code) noexcept {
    switch (code) {
        case TypeCode::Boolean: case TypeCode::Char16: case TypeCode::UInt8: case TypeCode::Int16:
        case TypeCode::UInt16: case TypeCode::Int32: case TypeCode::UInt32: case TypeCode::Int64:
        case TypeCode::UInt64: case TypeCode::Single: case TypeCode::Double: case TypeCode::DateTime:
        case TypeCode::String: case TypeCode::TimeSpan: case TypeCode::Point: case TypeCode::Size:
        case TypeCode::Rect: case TypeCode::Guid:
            return true;
        default:
            return false;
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

class Box final : public impl::implements<Box, IPropertyValue, IStringable> {
public:
    // Takes the payload as it is, string reference included.
    Box(const BoxPayload& payload, ModuleCounter* owner) noexcept : implements(owner), m_payload(payload) {}
    ~Box() {
        if (m_payload.type == TypeCode::String) WindowsDeleteString(m_payload.string);
    }

    // Every kind has its own runtime class name, so this replaces the single static name.
    const char16_t* RuntimeClassNameText() const noexcept { return FullName(m_payload.type); }

    HRESULT get_Type(TypeCode* type) noexcept override {
        if (!type) return E_POINTER;
        *type = m_payload.type;
        return S_OK;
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
        if (!v) return E_POINTER;
        *v = nullptr;
        if (m_payload.type != TypeCode::String) return E_NOINTERFACE;
        return WindowsDuplicateString(m_payload.string, v);
    }

    HRESULT ToString(HSTRING* text) noexcept override {
        if (!text) return E_POINTER;
        *text = nullptr;
        return PayloadText(m_payload, text);
    }

private:
    template <class T> HRESULT Read(TypeCode type, T BoxPayload::*member, T* out) const noexcept {
        if (!out) return E_POINTER;
        if (m_payload.type != type) return E_NOINTERFACE;
        *out = m_payload.*member;
        return S_OK;
    }

    BoxPayload m_payload;
    friend HRESULT Platform::abi::PlatformReadBox(IInspectable*, BoxPayload*) noexcept;
};

// The vtable of a box's default interface: an object whose first word is this pointer is one
// of our boxes, so its payload can be read directly.
const void* BoxVtable() noexcept {
    static const Box sample(BoxPayload{}, nullptr);
    return *reinterpret_cast<const void* const*>(static_cast<const IPropertyValue*>(&sample));
}

}  // namespace

HRESULT PlatformReadBox(IInspectable* object, BoxPayload* payload) noexcept {
    if (!object || !payload || *reinterpret_cast<const void* const*>(object) != BoxVtable()) return S_FALSE;
    *payload = static_cast<const Box*>(static_cast<IPropertyValue*>(object))->m_payload;
    return S_OK;
}

HRESULT PlatformCreateBox(const BoxPayload* payload, ModuleCounter* owner, IInspectable** box) noexcept {
    if (!box) return E_POINTER;
    *box = nullptr;
    if (!payload) return E_POINTER;
    if (!IsBoxable(payload->type)) return E_INVALIDARG;
    BoxPayload copy = *payload;
    if (copy.type == TypeCode::Boolean) {
        // The byte comes across the boundary: any non-zero value is true.
        unsigned char byte;
        std::memcpy(&byte, &payload->boolean, 1);
        copy.boolean = byte != 0;
    } else if (copy.type == TypeCode::String) {
        HRESULT hr = WindowsDuplicateString(payload->string, &copy.string);
        if (Failed(hr)) return hr;
    }
    auto* made = new (std::nothrow) Box(copy, owner);
    if (!made) {
        if (copy.type == TypeCode::String) WindowsDeleteString(copy.string);
        return E_OUTOFMEMORY;
    }
    *box = made->GetInspectable();
    return S_OK;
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
    if (!name) return E_POINTER;
    *name = nullptr;
    if (!object) return S_OK;
    TypeCode type = PlatformGetTypeCode(object);
    if (IsBoxable(type)) return MakeString(FullName(type), name);
    return object->GetRuntimeClassName(name);
}

HRESULT PlatformGetObjectText(IInspectable* object, HSTRING* text) noexcept {
    if (!text) return E_POINTER;
    *text = nullptr;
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
}

const char16_t* PlatformGetTypeCodeName(TypeCode code) noexcept {
    const char16_t* full = FullName(code);
    return full ? full + kPrefixLength : kUnknownCodeName;
}

}  // namespace Platform::abi
