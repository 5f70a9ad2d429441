// PersistentValue: one member value of a stored object: its member, its boxed value (null is
// SQL NULL) and a flag the caller owns. The member and the value are read and replaced under the
// object's lock, so a save running while the application replaces a value holds the old or
// the new box, never a freed one; the flag is read and written alone. A value is four words
// (its vtable, its reference word, which also holds its place in a row block, and its fields:
// see ValueFields), since a read makes one for every cell.
#pragma once

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "records/RowPlace.h"
#include "records/ValueFields.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

class PersistentValue final : public ComponentObjectOwnedBy<PersistentValue, PlacedModuleOwner, abi::IPersistentValue> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.PersistentValue";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kPersistentValue;

    PersistentValue() = default;
    // An empty value inside a row block.
    explicit PersistentValue(RowPlace place) noexcept : ComponentObjectOwnedBy(place) {}
    // A value with these fields, each holding its own reference.
    PersistentValue(abi::IMetadataMember* member, bool flag, Platform::abi::IInspectable* value);

    // The held objects, each with a reference of the caller's own.
    Platform::com_ptr<Platform::abi::IInspectable> Value() const noexcept { return m_fields.LoadBox(); }
    void Value(Platform::abi::IInspectable* value) noexcept {
        m_fields.ExchangeBox(Platform::com_ptr<Platform::abi::IInspectable>::wrap(value));
    }
    Platform::com_ptr<abi::IMetadataMember> Member() const noexcept { return m_fields.LoadMember(); }
    void Member(abi::IMetadataMember* member) noexcept { m_fields.ExchangeMember(Platform::com_ptr<abi::IMetadataMember>::wrap(member)); }
    // Runs read on the member and the box, or on the box, under the lock (see ValueFields::Peek).
    template <class Read> void Peek(Read&& read) const { m_fields.Peek(read); }
    template <class Read> void PeekValue(Read&& read) const { m_fields.PeekBox(read); }
    // For a value that a read is making, which no other thread can reach yet.
    void FillValue(Platform::com_ptr<Platform::abi::IInspectable>&& value) noexcept { m_fields.FillBox(std::move(value)); }
    void FillMember(abi::IMetadataMember* member) noexcept { FillMember(Platform::com_ptr<abi::IMetadataMember>::wrap(member)); }
    void FillMember(Platform::com_ptr<abi::IMetadataMember>&& member) noexcept { m_fields.FillMember(std::move(member)); }
    // For a value made empty just now, which no other thread can reach: all its fields at once.
    void FillEmpty(Platform::com_ptr<abi::IMetadataMember>&& member, bool flag,
                   Platform::com_ptr<Platform::abi::IInspectable>&& value) noexcept {
        m_fields.FillEmpty(std::move(member), flag, std::move(value));
    }
    bool Flag() const noexcept { return m_fields.Flag(); }
    void Flag(bool value) noexcept { m_fields.Flag(value); }

    Platform::abi::HRESULT get_Value(Platform::abi::IInspectable** value) noexcept override;
    Platform::abi::HRESULT put_Value(Platform::abi::IInspectable* value) noexcept override;
    Platform::abi::HRESULT get_Member(abi::IMetadataMember** value) noexcept override;
    Platform::abi::HRESULT put_Member(abi::IMetadataMember* value) noexcept override;
    Platform::abi::HRESULT get_Flag(bool* value) noexcept override;
    Platform::abi::HRESULT put_Flag(bool value) noexcept override;

private:
    friend class Platform::impl::ObjectBase<PersistentValue, PlacedModuleOwner, abi::IPersistentValue>;
    void FinalRelease() noexcept;

    ValueFields m_fields;
};
// Its vtable, its reference word and its fields.
static_assert(sizeof(PersistentValue) == 4 * sizeof(void*));

}  // namespace MorvaneData::Storage::impl
