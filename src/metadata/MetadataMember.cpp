#include "metadata/MetadataMember.h"

#include "base/Boundary.h"

namespace MorvaneData::Storage::impl {

using Platform::abi::HRESULT;
using Platform::abi::HSTRING;

namespace {

// Both views point at string literals, so a column type handed out stays valid after the member is
// gone.
struct TypeMapping {
    std::u16string_view typeName;
    std::u16string_view columnType;
};

// Compared in this order, ordinally. "DateTime" has no namespace here, and "System.DateTime"
// and "System.TimeSpan" have no entry at all: those members get no column type.
constexpr TypeMapping kColumnTypes[] = {
    {u"System.Int32", u"INTEGER"}, {u"System.Int64", u"INTEGER"}, {u"System.String", u"VARCHAR"},
    {u"String", u"VARCHAR"},       {u"DateTime", u"INTEGER"},     {u"System.Boolean", u"INTEGER"},
    {u"Boolean", u"INTEGER"},      {u"System.Double", u"REAL"},   {u"Number", u"REAL"},
};

}  // namespace

MetadataMember::MetadataMember(Platform::String typeName, Platform::String name, bool isNullable, bool isPrimaryKey,
                               bool isConcurrencyCheck) {
    // A class's members are read in place by the states made of it (PersistentState::AppendValue)
    // only once their vtable is known; a process that makes states before its first save would
    // otherwise ask the class's Members vector for each value.
    KnowVtableOf<MetadataMember, abi::IMetadataMember>(this);
    TypeName(std::move(typeName));
    Name(std::move(name));
    IsNullable(isNullable);
    IsPrimaryKey(isPrimaryKey);
    IsConcurrencyCheck(isConcurrencyCheck);
}

// The type name must match exactly; for any other name the flag decides. The NULL in a create text
// follows IsNullable alone, not this result.
bool MetadataMember::AllowsNull() const noexcept { return m_typeName.view() == u"System.String" || m_isNullable; }

std::u16string_view MetadataMember::ColumnType() const noexcept {
    std::u16string_view typeName = m_typeName.view();
    // The match is on the whole name with case: "System.Int64" gives INTEGER, "system.int64" runs
    // through the table and gives nothing.
    for (const TypeMapping& mapping : kColumnTypes)
        if (typeName == mapping.typeName) return mapping.columnType;
    // A builder appends this as no text, so a "System.DateTime" member When is defined as "[When]
    // " with no type, which SQLite accepts.
    return {};
}

HRESULT MetadataMember::get_TypeName(HSTRING* value) noexcept {
    return Invoke(this, value, [&] { return TypeName(); });
}
HRESULT MetadataMember::put_TypeName(HSTRING value) noexcept {
    // The HSTRING belongs to the caller, so the member keeps a copy.
    return Invoke(this, [&] { TypeName(Platform::String::Copy(value)); });
}
HRESULT MetadataMember::get_IsNullable(bool* value) noexcept {
    return Invoke(this, value, [&] { return IsNullable(); });
}
HRESULT MetadataMember::put_IsNullable(bool value) noexcept {
    return Invoke(this, [&] { IsNullable(value); });
}
HRESULT MetadataMember::get_Name(HSTRING* value) noexcept {
    return Invoke(this, value, [&] { return Name(); });
}
HRESULT MetadataMember::put_Name(HSTRING value) noexcept {
    return Invoke(this, [&] { Name(Platform::String::Copy(value)); });
}
HRESULT MetadataMember::get_IsPrimaryKey(bool* value) noexcept {
    return Invoke(this, value, [&] { return IsPrimaryKey(); });
}
HRESULT MetadataMember::put_IsPrimaryKey(bool value) noexcept {
    return Invoke(this, [&] { IsPrimaryKey(value); });
}
HRESULT MetadataMember::get_IsAutoIncrement(bool* value) noexcept {
    return Invoke(this, value, [&] { return IsAutoIncrement(); });
}
HRESULT MetadataMember::put_IsAutoIncrement(bool value) noexcept {
    // Neither the constructor nor MetadataClass::AddMember takes this flag, so it has to be set
    // separately.
    return Invoke(this, [&] { IsAutoIncrement(value); });
}
HRESULT MetadataMember::get_IsConcurrencyCheck(bool* value) noexcept {
    return Invoke(this, value, [&] { return IsConcurrencyCheck(); });
}
HRESULT MetadataMember::put_IsConcurrencyCheck(bool value) noexcept {
    return Invoke(this, [&] { IsConcurrencyCheck(value); });
}
HRESULT MetadataMember::get_AllowsNull(bool* value) noexcept {
    // Has no setter, being derived from TypeName and IsNullable.
    return Invoke(this, value, [&] { return AllowsNull(); });
}

}  // namespace MorvaneData::Storage::impl
