#include "engine/Bind.h"

#include <cstdint>
#include <string>

#include "Platform/abi_component.h"
#include "Platform/String.h"
#include "Platform/module_counter.h"
#include "engine/StoredGuid.h"
#include "records/CellPayload.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;

namespace {

// BindPayload's answer for a value whose kind (or, for UInt64, whose size) cannot be stored.
constexpr int kRefused = -1;

Outcome Refused(Platform::abi::IInspectable* value, Platform::abi::TypeCode type) {
    String typeName;
    Platform::CheckHResult(Platform::abi::PlatformGetTypeName(value, typeName.put()));
    return Outcome::UnsupportedType(typeName, type);
}

template <class T> T Read(Platform::abi::IPropertyValue* box, Platform::abi::HRESULT (Platform::abi::IPropertyValue::*get)(T*)) {
    T result{};
    Platform::CheckHResult((box->*get)(&result));
    return result;
}

int BindText(sqlite3_stmt* statement, int index, const char16_t* chars, uint64_t length, sqlite3_destructor_type lifetime) {
    // Every character, U+0000 included: the length decides, not a terminator. The engine takes
    // a leading U+FEFF or U+FFFE of a UTF-16 text for a byte-order mark and drops it (or swaps
    // every byte); one mark of its own in front keeps the text's first character.
    if (length > 0 && (chars[0] == u'\uFEFF' || chars[0] == u'\uFFFE')) {
        std::u16string marked(1, u'\uFEFF');
        marked.append(chars, length);
        return sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(marked.data()), marked.size() * sizeof(char16_t),
                                   SQLITE_TRANSIENT, SQLITE_UTF16);
    }
    return sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(chars), length * sizeof(char16_t), lifetime, SQLITE_UTF16);
}

// The engine's code for binding the payload, or kRefused. lifetime is SQLITE_STATIC when the
// payload's text or bytes outlive the statement's use of them.
int BindPayload(sqlite3_stmt* statement, int index, const Platform::abi::BoxPayload& p, sqlite3_destructor_type lifetime) {
    switch (p.type) {
    case Platform::abi::TypeCode::Boolean: return sqlite3_bind_int64(statement, index, p.boolean ? 1 : 0);
    case Platform::abi::TypeCode::UInt8: return sqlite3_bind_int64(statement, index, p.uint8);
    case Platform::abi::TypeCode::Int16: return sqlite3_bind_int64(statement, index, p.int16);
    case Platform::abi::TypeCode::UInt16: return sqlite3_bind_int64(statement, index, p.uint16);
    case Platform::abi::TypeCode::Int32: return sqlite3_bind_int64(statement, index, p.int32);
    case Platform::abi::TypeCode::UInt32: return sqlite3_bind_int64(statement, index, p.uint32);
    case Platform::abi::TypeCode::Int64: return sqlite3_bind_int64(statement, index, p.int64);
    case Platform::abi::TypeCode::UInt64:
        // Above INT64_MAX the engine has no integer for it; a double would lose bits.
        if (p.uint64 > static_cast<uint64_t>(INT64_MAX)) return kRefused;
        return sqlite3_bind_int64(statement, index, static_cast<int64_t>(p.uint64));
    case Platform::abi::TypeCode::DateTime: return sqlite3_bind_int64(statement, index, p.dateTime.UniversalTime);
    case Platform::abi::TypeCode::TimeSpan: return sqlite3_bind_int64(statement, index, p.timeSpan.Duration);
    case Platform::abi::TypeCode::Single: return sqlite3_bind_double(statement, index, static_cast<double>(p.single));
    case Platform::abi::TypeCode::Double: return sqlite3_bind_double(statement, index, p.float64);
    case Platform::abi::TypeCode::Char16: return BindText(statement, index, &p.char16, 1, SQLITE_TRANSIENT);
    case Platform::abi::TypeCode::String: {
        uint32_t length = 0;
        const char16_t* chars = Platform::abi::WindowsGetStringRawBuffer(p.string, &length);
        return BindText(statement, index, chars, length, lifetime);
    }
    case Platform::abi::TypeCode::Guid: {
        StoredGuid stored = StoredFormOf(p.guid);
        return sqlite3_bind_blob(statement, index, stored.bytes, sizeof(stored.bytes), SQLITE_TRANSIENT);
    }
    case Platform::abi::TypeCode::UInt8Array:
        // A null pointer would bind NULL: an empty array is an empty BLOB.
        if (p.bytes.length == 0) return sqlite3_bind_zeroblob(statement, index, 0);
        return sqlite3_bind_blob64(statement, index, p.bytes.data, p.bytes.length, lifetime);
    default: return kRefused;
    }
}

// The bytes of a byte array of another implementation, borrowed from box.
Platform::abi::ByteArray ForeignBytes(Platform::abi::IInspectable* value) {
    com_ptr<Platform::abi::IByteArrayValue> array;
    if (Platform::abi::Failed(value->QueryInterface(Platform::abi::IID_IByteArrayValue, array.put_void())) || !array)
        Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"A value of type UInt8Array does not answer IByteArrayValue."));
    Platform::abi::ByteArray bytes{nullptr, 0};
    Platform::CheckHResult(array->GetUInt8Array(&bytes.length, &bytes.data));
    if (bytes.length > 0 && !bytes.data) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"A byte array without its bytes."));
    return bytes;
}

// A box of another implementation is read through its interfaces into a payload of our own.
int BindForeignValue(sqlite3_stmt* statement, int index, Platform::abi::IInspectable* value, Platform::abi::TypeCode& type) {
    using P = Platform::abi::IPropertyValue;
    com_ptr<P> box;
    type = Platform::abi::TypeCode::Object;
    if (Platform::abi::Failed(value->QueryInterface(Platform::abi::IID_IPropertyValue, box.put_void())) || !box) return kRefused;
    Platform::CheckHResult(box->get_Type(&type));
    Platform::abi::BoxPayload p{};
    p.type = type;
    String text;
    switch (type) {
    case Platform::abi::TypeCode::Boolean: p.boolean = Read(box.get(), &P::GetBoolean); break;
    case Platform::abi::TypeCode::Char16: p.char16 = Read(box.get(), &P::GetChar16); break;
    case Platform::abi::TypeCode::UInt8: p.uint8 = Read(box.get(), &P::GetUInt8); break;
    case Platform::abi::TypeCode::Int16: p.int16 = Read(box.get(), &P::GetInt16); break;
    case Platform::abi::TypeCode::UInt16: p.uint16 = Read(box.get(), &P::GetUInt16); break;
    case Platform::abi::TypeCode::Int32: p.int32 = Read(box.get(), &P::GetInt32); break;
    case Platform::abi::TypeCode::UInt32: p.uint32 = Read(box.get(), &P::GetUInt32); break;
    case Platform::abi::TypeCode::Int64: p.int64 = Read(box.get(), &P::GetInt64); break;
    case Platform::abi::TypeCode::UInt64: p.uint64 = Read(box.get(), &P::GetUInt64); break;
    case Platform::abi::TypeCode::Single: p.single = Read(box.get(), &P::GetSingle); break;
    case Platform::abi::TypeCode::Double: p.float64 = Read(box.get(), &P::GetDouble); break;
    case Platform::abi::TypeCode::DateTime: p.dateTime = Read(box.get(), &P::GetDateTime); break;
    case Platform::abi::TypeCode::TimeSpan: p.timeSpan = Read(box.get(), &P::GetTimeSpan); break;
    case Platform::abi::TypeCode::Guid: p.guid = Read(box.get(), &P::GetGuid); break;
    case Platform::abi::TypeCode::String:
        Platform::CheckHResult(box->GetString(text.put()));
        p.string = text.get();
        break;
    case Platform::abi::TypeCode::UInt8Array: p.bytes = ForeignBytes(value); break;
    default: return kRefused;
    }
    // The text is this function's copy and the bytes are borrowed for this call only: the
    // engine must make its own.
    return BindPayload(statement, index, p, SQLITE_TRANSIENT);
}

int BindValue(sqlite3_stmt* statement, int index, Platform::abi::IInspectable* value, Platform::abi::TypeCode& type) {
    Platform::abi::BoxPayload payload;
    if (Platform::abi::PlatformReadBox(value, &payload) == Platform::abi::S_OK) {
        type = payload.type;
        // One of our boxes: its text or bytes live as long as the box, which the caller keeps.
        return BindPayload(statement, index, payload, SQLITE_STATIC);
    }
    return BindForeignValue(statement, index, value, type);
}

}  // namespace

Outcome BindFailure(const Connection& connection, int code, Platform::abi::IInspectable* value, const Platform::abi::BoxPayload& payload) {
    if (code == SQLITE_OK) return {};
    if (code != kRefused) return connection.Error(code, ResultText::kBind);
    if (value) return Refused(value, payload.type);
    // A cell (a UInt64 above INT64_MAX): named by the box a state would hold for it.
    com_ptr<Platform::abi::IInspectable> box;
    Platform::CheckHResult(Platform::abi::PlatformCreateBox(&payload, Platform::impl::CurrentModule(), box.put()));
    return Refused(box.get(), payload.type);
}

Outcome BindBorrowedText(const Connection& connection, sqlite3_stmt* statement, int index, std::u16string_view text) {
    int code = BindText(statement, index, text.data(), text.size(), SQLITE_STATIC);
    return code == SQLITE_OK ? Outcome() : connection.Error(code, ResultText::kBind);
}

int BindCell(sqlite3_stmt* statement, int index, const abi::StateCell& cell) {
    switch (cell.kind) {
    case abi::CellKind::Null: return sqlite3_bind_null(statement, index);
    case abi::CellKind::Boolean: return sqlite3_bind_int64(statement, index, cell.boolean ? 1 : 0);
    case abi::CellKind::Int32: return sqlite3_bind_int64(statement, index, cell.int32);
    case abi::CellKind::Int64: return sqlite3_bind_int64(statement, index, cell.int64);
    case abi::CellKind::Double: return sqlite3_bind_double(statement, index, cell.float64);
    case abi::CellKind::String:
        // As a box's string: the empty text is a text, never NULL.
        return BindText(statement, index, cell.length > 0 ? cell.text : u"", cell.length, SQLITE_STATIC);
    default: {
        Platform::abi::BoxPayload payload;
        std::u16string_view text;
        PayloadOfCell(cell, CellKinds::Every, payload, text);
        return BindPayload(statement, index, payload, SQLITE_STATIC);
    }
    }
}

int BindReadPayload(sqlite3_stmt* statement, int index, const Platform::abi::BoxPayload& payload) {
    return BindPayload(statement, index, payload, SQLITE_STATIC);
}

Outcome Bind(const Connection& connection, sqlite3_stmt* statement, int index, Platform::abi::IInspectable* value) {
    if (!value) {
        int code = sqlite3_bind_null(statement, index);
        return code == SQLITE_OK ? Outcome() : connection.Error(code, ResultText::kBind);
    }
    Platform::abi::TypeCode type;
    int code = BindValue(statement, index, value, type);
    if (code == SQLITE_OK) return {};
    if (code == kRefused) return Refused(value, type);
    return connection.Error(code, ResultText::kBind);
}

}  // namespace MorvaneData::Storage::impl
