// PersistentValue: one member value of a stored object: its member, its boxed value (null is
// SQL NULL) and a flag the caller owns. Plain fields, no lock.
#pragma once

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "records/RowPlace.h"
#include "runtime/ComponentObject.h"

namespace MorvaneData::Storage::impl {

class PersistentValue final : public ComponentObject<PersistentValue, abi::IPersistentValue> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.PersistentValue";
    static constexpr Platform::abi::GUID ImplementationIid{0x6C0E2B10, 0x41D3, 0x4F7A, {0x8E, 0x01, 0x52, 0x9B, 0x3D, 0x70, 0x11, 0x04}};

    PersistentValue() = default;
    // An empty value inside a row block.
    explicit PersistentValue(RowPlace place) noexcept : m_rowOffset(place.offset) {}
    // Puts Member, then Flag, then Value.
    PersistentValue(abi::IMetadataMember* member, bool flag, Platform::abi::IInspectable* value);

    // The held objects, borrowed: valid while this value holds them.
    Platform::abi::IInspectable* Value() const noexcept { return m_value.get(); }
    void Value(Platform::abi::IInspectable* value) noexcept { m_value.copy_from(value); }
    void Value(Platform::com_ptr<Platform::abi::IInspectable>&& value) noexcept {
        if (value.get() != m_value.get()) m_value = std::move(value);
    }
    abi::IMetadataMember* Member() const noexcept { return m_member.get(); }
    void Member(abi::IMetadataMember* member) noexcept { m_member.copy_from(member); }
    bool Flag() const noexcept { return m_flag; }
    void Flag(bool value) noexcept { m_flag = value; }

    Platform::abi::HRESULT get_Value(Platform::abi::IInspectable** value) noexcept override;
    Platform::abi::HRESULT put_Value(Platform::abi::IInspectable* value) noexcept override;
    Platform::abi::HRESULT get_Member(abi::IMetadataMember** value) noexcept override;
    Platform::abi::HRESULT put_Member(abi::IMetadataMember* value) noexcept override;
    Platform::abi::HRESULT get_Flag(bool* value) noexcept override;
    Platform::abi::HRESULT put_Flag(bool value) noexcept override;

private:
    friend class Platform::impl::object_base<PersistentValue, ModuleOwner, abi::IPersistentValue>;
    void FinalRelease() noexcept;

    Platform::com_ptr<Platform::abi::IInspectable> m_value;
    Platform::com_ptr<abi::IMetadataMember> m_member;
    bool m_flag = false;
    uint32_t m_rowOffset = 0;
};

}  // namespace MorvaneData::Storage::impl
