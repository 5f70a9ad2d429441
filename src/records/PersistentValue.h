// PersistentValue: one member value of a stored object: its member, its boxed value (null is
// SQL NULL) and a flag the caller owns. The member and the value are read and replaced under the
// object's guard, so a save running while the application replaces a value holds the old or
// the new box, never a freed one; the flag is a plain field.
#pragma once

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "records/FieldGuard.h"
#include "records/RowPlace.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

class PersistentValue final : public ComponentObjectOwnedBy<PersistentValue, PlacedModuleOwner, abi::IPersistentValue> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.PersistentValue";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kPersistentValue;

    PersistentValue() = default;
    // An empty value inside a row block.
    explicit PersistentValue(RowPlace place) noexcept
        : ComponentObjectOwnedBy(PlacedModuleOwner(place.offset != 0)), m_rowOffset(place.offset) {}
    // A value with these fields, each holding its own reference.
    PersistentValue(abi::IMetadataMember* member, bool flag, Platform::abi::IInspectable* value);

    // The held objects, each with a reference of the caller's own.
    Platform::com_ptr<Platform::abi::IInspectable> Value() const noexcept { return m_guard.Load(m_value); }
    void Value(Platform::abi::IInspectable* value) noexcept {
        m_guard.Exchange(m_value, Platform::com_ptr<Platform::abi::IInspectable>::wrap(value));
    }
    Platform::com_ptr<abi::IMetadataMember> Member() const noexcept { return m_guard.Load(m_member); }
    void Member(abi::IMetadataMember* member) noexcept {
        m_guard.Exchange(m_member, Platform::com_ptr<abi::IMetadataMember>::wrap(member));
    }
    // Value and Member with a reference, when accept (run under the guard, see FieldGuard::LoadIf)
    // takes the object; a null one is always taken.
    template <class Accept> bool ValueIf(Accept&& accept, Platform::com_ptr<Platform::abi::IInspectable>& out) const {
        return m_guard.LoadIf(m_value, accept, out);
    }
    // Runs read on the member, or the value, under the guard (see FieldGuard::Peek).
    template <class Read> void PeekMember(Read&& read) const { m_guard.Peek(m_member, read); }
    template <class Read> void PeekValue(Read&& read) const { m_guard.Peek(m_value, read); }
    // For a value that a read is making, which no other thread can reach yet.
    void FillValue(Platform::com_ptr<Platform::abi::IInspectable>&& value) noexcept { m_value = std::move(value); }
    void FillMember(abi::IMetadataMember* member) noexcept { m_member.copy_from(member); }
    bool Flag() const noexcept { return m_flag; }
    void Flag(bool value) noexcept { m_flag = value; }

    Platform::abi::HRESULT get_Value(Platform::abi::IInspectable** value) noexcept override;
    Platform::abi::HRESULT put_Value(Platform::abi::IInspectable* value) noexcept override;
    Platform::abi::HRESULT get_Member(abi::IMetadataMember** value) noexcept override;
    Platform::abi::HRESULT put_Member(abi::IMetadataMember* value) noexcept override;
    Platform::abi::HRESULT get_Flag(bool* value) noexcept override;
    Platform::abi::HRESULT put_Flag(bool value) noexcept override;

private:
    friend class Platform::impl::ObjectBase<PersistentValue, PlacedModuleOwner, abi::IPersistentValue>;
    void FinalRelease() noexcept;

    // The small fields first, beside the owner's flag: a value is made for every cell read.
    bool m_flag = false;
    FieldGuard m_guard;
    uint32_t m_rowOffset = 0;
    Platform::com_ptr<Platform::abi::IInspectable> m_value;
    Platform::com_ptr<abi::IMetadataMember> m_member;
};

}  // namespace MorvaneData::Storage::impl
