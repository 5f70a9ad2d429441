// MetadataMember: one column of a stored class. Plain fields, no lock: a member is changed by
// one thread at a time and not while statements are built or values saved through it.
#pragma once

#include <string_view>

#include "MorvaneData/Storage.abi.h"
#include "Platform/String.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

class MetadataMember final : public ComponentObject<MetadataMember, abi::IMetadataMember> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.MetadataMember";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kMetadataMember;

    MetadataMember() noexcept { KnowVtableOf<MetadataMember, abi::IMetadataMember>(this); }
    // Sets TypeName, Name, IsNullable, IsPrimaryKey and IsConcurrencyCheck; never IsAutoIncrement.
    MetadataMember(Platform::String typeName, Platform::String name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck);

    // Returns the field itself, so a view taken from it ends with the next change of TypeName or
    // with the member.
    const Platform::String& TypeName() const noexcept { return m_typeName; }
    void TypeName(Platform::String value) noexcept { m_typeName = std::move(value); }
    bool IsNullable() const noexcept { return m_isNullable; }
    void IsNullable(bool value) noexcept { m_isNullable = value; }
    // Must stay a reference: FactsOf keeps a view of the result, which would dangle if this
    // returned a temporary copy.
    const Platform::String& Name() const noexcept { return m_name; }
    void Name(Platform::String value) noexcept { m_name = std::move(value); }
    // A key member goes into the WHERE of update and delete and stays out of SET. Several members
    // may be keys, but then there is no several-state delete.
    bool IsPrimaryKey() const noexcept { return m_isPrimaryKey; }
    void IsPrimaryKey(bool value) noexcept { m_isPrimaryKey = value; }
    // Leaves the column out of INSERT, so that the database gives the value. The create text says
    // AUTOINCREMENT only if the member is also the primary key.
    bool IsAutoIncrement() const noexcept { return m_isAutoIncrement; }
    void IsAutoIncrement(bool value) noexcept { m_isAutoIncrement = value; }
    // Adds the member to the WHERE of an update, compared with its old value, beside the key; a
    // delete does not look at it.
    bool IsConcurrencyCheck() const noexcept { return m_isConcurrencyCheck; }
    void IsConcurrencyCheck(bool value) noexcept { m_isConcurrencyCheck = value; }
    // True for "System.String" whatever the flag says, otherwise the same as IsNullable.
    bool AllowsNull() const noexcept;

    // The column type for TypeName ("INTEGER", "VARCHAR", "REAL"), empty for any other name.
    std::u16string_view ColumnType() const noexcept;

    // Failures leave these methods as an HRESULT; being noexcept, an exception that escaped one
    // would end the process.
    Platform::abi::HRESULT get_TypeName(Platform::abi::HSTRING* value) noexcept override;
    Platform::abi::HRESULT put_TypeName(Platform::abi::HSTRING value) noexcept override;
    Platform::abi::HRESULT get_IsNullable(bool* value) noexcept override;
    Platform::abi::HRESULT put_IsNullable(bool value) noexcept override;
    Platform::abi::HRESULT get_Name(Platform::abi::HSTRING* value) noexcept override;
    Platform::abi::HRESULT put_Name(Platform::abi::HSTRING value) noexcept override;
    Platform::abi::HRESULT get_IsPrimaryKey(bool* value) noexcept override;
    Platform::abi::HRESULT put_IsPrimaryKey(bool value) noexcept override;
    Platform::abi::HRESULT get_IsAutoIncrement(bool* value) noexcept override;
    Platform::abi::HRESULT put_IsAutoIncrement(bool value) noexcept override;
    Platform::abi::HRESULT get_IsConcurrencyCheck(bool* value) noexcept override;
    Platform::abi::HRESULT put_IsConcurrencyCheck(bool value) noexcept override;
    Platform::abi::HRESULT get_AllowsNull(bool* value) noexcept override;

private:
    // ColumnType and AllowsNull compare this as exact text, so spelling and case matter.
    Platform::String m_typeName;
    bool m_isNullable = false;
    Platform::String m_name;
    bool m_isPrimaryKey = false;
    bool m_isAutoIncrement = false;
    bool m_isConcurrencyCheck = false;
};

}  // namespace MorvaneData::Storage::impl
