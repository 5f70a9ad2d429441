#include "records/PersistentState.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "Platform/String.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentValue.h"
#include "records/RowBlock.h"
#include "base/Boundary.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::abi::HRESULT;
using Platform::abi::IInspectable;

namespace {

void AppendNumber(std::u16string& text, int64_t number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
    text.append(digits, end);
}

Platform::String NameOf(abi::IMetadataMember* member) {
    Platform::String name;
    if (member) Platform::CheckHResult(member->get_Name(name.put()));
    return name;
}

// The value slots a new state of this class gets: one per member for a class of the
// component's own, up to the most a block keeps; none for a foreign class or no class.
uint32_t ValueRoomFor(abi::IMetadataClass* metadata) {
    if (!metadata) return 0;
    try {
        uint32_t members = ImplementationOf<MetadataClass>(metadata)->MemberCount();
        return members < PersistentState::kValueRoom ? members : PersistentState::kValueRoom;
    } catch (const Platform::HResultError&) {
        return 0;  // not ours, or its Members vector failed: the state is made alone
    }
}

}  // namespace

// No other thread can reach the state yet: its fields are set without the guard.
PersistentState::PersistentState(abi::IMetadataClass* metadata) : m_values(MakeVector<abi::IPersistentValue>()) {
    m_metadata.copy_from(metadata);
}

com_ptr<PersistentState> PersistentState::MakeNew(abi::IMetadataClass* metadata) {
    uint32_t room = ValueRoomFor(metadata);
    if (room == 0) return com_ptr<PersistentState>::attach(new PersistentState(metadata));
    RowBlockMaker block(room, 0, room + 2);
    com_ptr<IInspectable> made = block.PlaceEmptyVector(room);
    auto values = com_ptr<ValueVector>::attach(reinterpret_cast<ValueVector*>(made.detach()));
    auto state = com_ptr<PersistentState>::attach(block.PlaceState(metadata, 0, std::move(values)));
    state->m_valueRoom = static_cast<uint8_t>(room);
    block.HandOver(room);
    return state;
}

PersistentState::PersistentState(RowPlace place, abi::IMetadataClass* metadata, int32_t status, com_ptr<ValueVector> values) noexcept
    : ComponentObjectOwnedBy(place),
      m_status(status),
      m_metadata(com_ptr<abi::IMetadataClass>::wrap(metadata)),
      m_values(std::move(values)) {}

void PersistentState::FinalRelease() noexcept {
    uint32_t unused = m_valueRoom - m_valuesPlaced.load(std::memory_order_relaxed);
    RowBlock::Free(this, Place(), unused);
}

// A slot is taken for good: a value placed there and released later leaves it unused.
com_ptr<PersistentValue> PersistentState::NewValue(abi::IMetadataMember* member, bool flag, IInspectable* value) {
    uint8_t placed = m_valuesPlaced.load(std::memory_order_relaxed);
    while (placed < m_valueRoom) {
        if (m_valuesPlaced.compare_exchange_weak(placed, static_cast<uint8_t>(placed + 1), std::memory_order_relaxed)) {
            PersistentValue* slot = RowBlock::Holding(this, Place())->PlaceValue(placed);
            slot->FillMember(member);
            slot->Flag(flag);
            slot->FillValue(com_ptr<IInspectable>::wrap(value));
            return com_ptr<PersistentValue>::attach(slot);
        }
    }
    return com_ptr<PersistentValue>::attach(new PersistentValue(member, flag, value));
}

int32_t PersistentState::Id() const {
    if (m_rowId < INT32_MIN || m_rowId > INT32_MAX) {
        std::u16string message(u"The row id ");
        AppendNumber(message, m_rowId);
        message += u" does not fit the 32 bits of Id: read RowId.";
        Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(message));
    }
    return static_cast<int32_t>(m_rowId);
}

// A state without a class or without a Values vector, a class without members, or a position
// past the end all fail the same way: E_BOUNDS, with nothing appended.
void PersistentState::AppendValue(uint32_t memberIndex, bool flag, IInspectable* value) {
    com_ptr<ValueVector> values = Values();
    if (!values) Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(u"The state has no Values vector."));
    com_ptr<Platform::abi::IVector<abi::IMetadataMember*>> members;
    if (com_ptr<abi::IMetadataClass> metadata = Metadata()) Platform::CheckHResult(metadata->get_Members(members.put()));
    if (!members)
        Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(u"The state has no class, or its class no Members vector."));
    com_ptr<abi::IMetadataMember> member = ElementAt(members.get(), memberIndex);
    com_ptr<PersistentValue> made = NewValue(member.get(), flag, value);
    AppendTo<abi::IPersistentValue>(values.get(), made.get());
}

// The size is read again before every step: the vector may change while the search runs.
// A value without a member matches nothing, and neither does a null argument.
com_ptr<abi::IPersistentValue> PersistentState::FindValue(abi::IMetadataMember* member) const {
    if (!member) return nullptr;
    Platform::String wanted = NameOf(member);
    com_ptr<ValueVector> values = Values();
    for (uint32_t position = 0; values && position < SizeOf(values.get()); ++position) {
        com_ptr<abi::IPersistentValue> value = ElementAt(values.get(), position);
        if (!value) continue;
        com_ptr<abi::IMetadataMember> owner;
        Platform::CheckHResult(value->get_Member(owner.put()));
        if (owner && NameOf(owner.get()) == wanted) return value;
    }
    return nullptr;
}

HRESULT PersistentState::get_Status(int32_t* value) noexcept {
    return Invoke(this, value, [&] { return Status(); });
}
HRESULT PersistentState::put_Status(int32_t value) noexcept {
    return Invoke(this, [&] { Status(value); });
}
HRESULT PersistentState::get_Metadata(abi::IMetadataClass** value) noexcept {
    return Invoke(this, value, [&] { return Metadata(); });
}
HRESULT PersistentState::put_Metadata(abi::IMetadataClass* value) noexcept {
    return Invoke(this, [&] { Metadata(value); });
}
HRESULT PersistentState::get_Values(ValueVector** value) noexcept {
    return Invoke(this, value, [&] { return Values(); });
}
HRESULT PersistentState::put_Values(ValueVector* value) noexcept {
    return Invoke(this, [&] { Values(value); });
}
HRESULT PersistentState::get_Id(int32_t* value) noexcept {
    return Invoke(this, value, [&] { return Id(); });
}
HRESULT PersistentState::put_Id(int32_t value) noexcept {
    return Invoke(this, [&] { Id(value); });
}
HRESULT PersistentState::get_RowId(int64_t* value) noexcept {
    return Invoke(this, value, [&] { return RowId(); });
}
HRESULT PersistentState::put_RowId(int64_t value) noexcept {
    return Invoke(this, [&] { RowId(value); });
}
HRESULT PersistentState::AddValue(uint32_t memberIndex, bool flag, IInspectable* value) noexcept {
    return Invoke(this, [&] { AppendValue(memberIndex, flag, value); });
}
HRESULT PersistentState::FindValue(abi::IMetadataMember* member, abi::IPersistentValue** value) noexcept {
    return Invoke(this, value, [&] { return FindValue(member); });
}

}  // namespace MorvaneData::Storage::impl
