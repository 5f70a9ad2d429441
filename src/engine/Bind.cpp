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

// The engine's code for binding value, or -1 when its type cannot be bound.
int BindValue(sqlite3_stmt* statement, int index, pabi::IInspectable* value, pabi::TypeCode& type) {
    com_ptr<pabi::IPropertyValue> box;
    type = pabi::TypeCode::Object;
    if (pabi::Failed(value->QueryInterface(pabi::IID_IPropertyValue, box.put_void())) || !box) return -1;
    Platform::CheckHResult(box->get_Type(&type));
    switch (type) {
    case pabi::TypeCode::Boolean:
        return sqlite3_bind_int64(statement, index, Read(box.get(), &pabi::IPropertyValue::GetBoolean) ? 1 : 0);
    case pabi::TypeCode::Int32:
        return sqlite3_bind_int64(statement, index, Read(box.get(), &pabi::IPropertyValue::GetInt32));
    case pabi::TypeCode::Int64:
        return sqlite3_bind_int64(statement, index, Read(box.get(), &pabi::IPropertyValue::GetInt64));
    case pabi::TypeCode::DateTime:
        return sqlite3_bind_int64(statement, index, Read(box.get(), &pabi::IPropertyValue::GetDateTime).UniversalTime);
    case pabi::TypeCode::TimeSpan:
        return sqlite3_bind_int64(statement, index, Read(box.get(), &pabi::IPropertyValue::GetTimeSpan).Duration);
    case pabi::TypeCode::Double:
        return sqlite3_bind_double(statement, index, Read(box.get(), &pabi::IPropertyValue::GetDouble));
    case pabi::TypeCode::String: {
        String text;
        Platform::CheckHResult(box->GetString(text.put()));
        // Up to the first NUL, copied by the engine.
        return sqlite3_bind_text16(statement, index, text.data(), -1, SQLITE_TRANSIENT);
    }
    default:
        return -1;
    }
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
