#include "engine/Bind.h"

#include <string>

#include "Platform/abi_boxes.h"
#include "Platform/String.h"
#include "engine/Database.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

namespace {

com_ptr<ResultInfo> Refused(pabi::IInspectable* value, pabi::TypeCode type) {
    String typeName;
    Platform::CheckHResult(pabi::PlatformGetTypeName(value, typeName.put()));
    std::u16string source(ResultText::UnsupportedTypeHead);
    source += typeName.view();
    source += ResultText::UnsupportedTypeMiddle;
    source += pabi::PlatformGetTypeCodeName(type);
    source += ResultText::UnsupportedTypeTail;
    return Failure(ResultCode::UnsupportedType, source.c_str(), nullptr);
}

template <class T> T Read(pabi::IPropertyValue* box, pabi::HRESULT (pabi::IPropertyValue::*get)(T*)) {
    T result{};
    Platform::CheckHResult((box->*get)(&result));
    return result;
}

// The engine's code for binding the payload, or -1 when its kind cannot be bound. textLifetime
// is SQLITE_STATIC when the payload's string outlives the statement's use of it.
int BindPayload(sqlite3_stmt* statement, int index, const pabi::BoxPayload& p, sqlite3_destructor_type textLifetime) {
    switch (p.type) {
    case pabi::TypeCode::Boolean:
        return sqlite3_bind_int64(statement, index, p.boolean ? 1 : 0);
    case pabi::TypeCode::Int32:
        return sqlite3_bind_int64(statement, index, p.int32);
    case pabi::TypeCode::Int64:
        return sqlite3_bind_int64(statement, index, p.int64);
    case pabi::TypeCode::DateTime:
        return sqlite3_bind_int64(statement, index, p.dateTime.UniversalTime);
    case pabi::TypeCode::TimeSpan:
        return sqlite3_bind_int64(statement, index, p.timeSpan.Duration);
    case pabi::TypeCode::Double:
        return sqlite3_bind_double(statement, index, p.float64);
    case pabi::TypeCode::String:
        // Up to the first NUL.
        return sqlite3_bind_text16(statement, index, pabi::WindowsGetStringRawBuffer(p.string, nullptr), -1, textLifetime);
    default:
        return -1;
    }
}

// A box of another implementation is read through its interface into a payload of our own.
int BindForeignValue(sqlite3_stmt* statement, int index, pabi::IInspectable* value, pabi::TypeCode& type) {
    com_ptr<pabi::IPropertyValue> box;
    type = pabi::TypeCode::Object;
    if (pabi::Failed(value->QueryInterface(pabi::IID_IPropertyValue, box.put_void())) || !box) return -1;
    Platform::CheckHResult(box->get_Type(&type));
    pabi::BoxPayload p{};
    p.type = type;
    String text;
    switch (type) {
    case pabi::TypeCode::Boolean: p.boolean = Read(box.get(), &pabi::IPropertyValue::GetBoolean); break;
    case pabi::TypeCode::Int32: p.int32 = Read(box.get(), &pabi::IPropertyValue::GetInt32); break;
    case pabi::TypeCode::Int64: p.int64 = Read(box.get(), &pabi::IPropertyValue::GetInt64); break;
    case pabi::TypeCode::DateTime: p.dateTime = Read(box.get(), &pabi::IPropertyValue::GetDateTime); break;
    case pabi::TypeCode::TimeSpan: p.timeSpan = Read(box.get(), &pabi::IPropertyValue::GetTimeSpan); break;
    case pabi::TypeCode::Double: p.float64 = Read(box.get(), &pabi::IPropertyValue::GetDouble); break;
    case pabi::TypeCode::String:
        Platform::CheckHResult(box->GetString(text.put()));
        p.string = text.get();
        break;
    default: return -1;
    }
    // The text is this function's copy: the engine must make its own.
    return BindPayload(statement, index, p, SQLITE_TRANSIENT);
}

int BindValue(sqlite3_stmt* statement, int index, pabi::IInspectable* value, pabi::TypeCode& type) {
    pabi::BoxPayload payload;
    if (pabi::PlatformReadBox(value, &payload) == pabi::S_OK) {
        type = payload.type;
        // One of our boxes: its string lives as long as the box, which the caller keeps.
        return BindPayload(statement, index, payload, SQLITE_STATIC);
    }
    return BindForeignValue(statement, index, value, type);
}

}  // namespace

com_ptr<ResultInfo> Bind(const Database& database, sqlite3_stmt* statement, int index, pabi::IInspectable* value) {
    if (!value) {
        int code = sqlite3_bind_null(statement, index);
        return code == SQLITE_OK ? nullptr : database.CreateErrorResult(code, ResultText::Bind);
    }
    pabi::TypeCode type;
    int code = BindValue(statement, index, value, type);
    if (code == SQLITE_OK) return nullptr;
    if (code < 0) return Refused(value, type);
    return database.CreateErrorResult(code, ResultText::Bind);
}

}  // namespace MorvaneData::Storage::impl
