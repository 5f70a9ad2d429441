#include "records/PersistentState.h"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>

#include "Platform/String.h"
#include "Platform/abi_component.h"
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

// Values at positions of a vector the platform made, read under the vector's lock and each
// value's guard, where no code but ours may run: only values of the component's own and boxes of
// the platform's are read there, into payloads that hold their strings with references of their
// own. Anything else leaves its payload's kind Object, for the caller to read the ordinary way.
struct PositionRead {
    uint32_t position;
    uint32_t count;
    Platform::abi::BoxPayload* payloads;
    uint32_t size = 0;
    HRESULT failure = Platform::abi::S_OK;

    static HRESULT Visit(void* context, IInspectable* const* elements, uint32_t size) noexcept {
        auto& read = *static_cast<PositionRead*>(context);
        read.size = size;
        if (read.position > size || read.count > size - read.position) return Platform::abi::E_BOUNDS;
        for (uint32_t i = 0; i < read.count && Platform::abi::Succeeded(read.failure); ++i) {
            auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(elements[read.position + i]));
            if (value) value->PeekValue([&](IInspectable* box) { read.Take(box, read.payloads[i]); });
        }
        return Platform::abi::S_OK;
    }

    void Take(IInspectable* box, Platform::abi::BoxPayload& payload) noexcept {
        using Platform::abi::TypeCode;
        if (!box) {
            payload.type = TypeCode::Empty;
            return;
        }
        Platform::abi::BoxPayload read{};
        // A byte array's bytes belong to its box: it is read through the box, which the caller holds.
        if (Platform::abi::PlatformReadBox(box, &read) != Platform::abi::S_OK || read.type == TypeCode::UInt8Array) return;
        if (read.type == TypeCode::String && read.string) {
            Platform::abi::HSTRING own = nullptr;
            failure = Platform::abi::WindowsDuplicateString(read.string, &own);
            if (Platform::abi::Failed(failure)) return;
            read.string = own;
        }
        payload = read;
    }
};

// Back to the payloads of a failed call: every one Empty, the strings taken released.
void ClearPayloads(Platform::abi::BoxPayload* payloads, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i) {
        if (payloads[i].type == Platform::abi::TypeCode::String) Platform::abi::WindowsDeleteString(payloads[i].string);
        payloads[i] = Platform::abi::BoxPayload{};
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
com_ptr<PersistentValue> PersistentState::NewValue(com_ptr<abi::IMetadataMember> member, bool flag, IInspectable* value) {
    uint8_t placed = m_valuesPlaced.load(std::memory_order_relaxed);
    while (placed < m_valueRoom) {
        if (m_valuesPlaced.compare_exchange_weak(placed, static_cast<uint8_t>(placed + 1), std::memory_order_relaxed)) {
            PersistentValue* slot = RowBlock::Holding(this, Place())->PlaceValue(placed);
            slot->FillEmpty(std::move(member), flag, com_ptr<IInspectable>::wrap(value));
            return com_ptr<PersistentValue>::attach(slot);
        }
    }
    return com_ptr<PersistentValue>::attach(new PersistentValue(member.get(), flag, value));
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

// The member at memberIndex of the state's class, through the class's Members vector.
com_ptr<abi::IMetadataMember> PersistentState::MemberOfClass(uint32_t memberIndex) const {
    com_ptr<Platform::abi::IVector<abi::IMetadataMember*>> members;
    if (com_ptr<abi::IMetadataClass> metadata = Metadata()) Platform::CheckHResult(metadata->get_Members(members.put()));
    if (!members)
        Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(u"The state has no class, or its class no Members vector."));
    return ElementAt(members.get(), memberIndex);
}

// A state without a class or without a Values vector, a class without members, or a position
// past the end all fail the same way: E_BOUNDS, with nothing appended.
void PersistentState::AppendValue(uint32_t memberIndex, bool flag, IInspectable* value) {
    // The member is read in place, in the same hold of the guard, from a class of the
    // component's own; any other is asked the ordinary way below.
    com_ptr<abi::IMetadataMember> member;
    com_ptr<ValueVector> values = m_guard.LoadAndPeek(m_values, m_metadata, [&](abi::IMetadataClass* metadata) {
        if (MetadataClass* own = KnownImplementationOf<MetadataClass>(metadata)) member = own->KnownMemberAt(memberIndex);
    });
    if (!values) Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(u"The state has no Values vector."));
    if (!member) member = MemberOfClass(memberIndex);
    com_ptr<PersistentValue> made = NewValue(std::move(member), flag, value);
    // A vector the platform made takes the new value's one reference over; any other is
    // appended to the ordinary way.
    HRESULT appended = Platform::abi::PlatformAppendTaking(
        reinterpret_cast<IInspectable*>(values.get()), reinterpret_cast<IInspectable*>(static_cast<abi::IPersistentValue*>(made.get())));
    if (appended == Platform::abi::S_OK) {
        made.detach();
        return;
    }
    if (appended != Platform::abi::E_NOTIMPL) Platform::CheckHResult(appended);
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

void PersistentState::ValuesAt(uint32_t position, uint32_t count, Platform::abi::BoxPayload* payloads) const {
    for (uint32_t i = 0; i < count; ++i) payloads[i].type = Platform::abi::TypeCode::Object;
    // The vector is visited under the state's guard, which keeps it from going away without a
    // reference of ours; the visit runs the platform's and our code only. The locks are taken in
    // the one order every path takes them: state, then its vector, then a value.
    PositionRead read{position, count, payloads};
    HRESULT visited = Platform::abi::S_FALSE;
    m_guard.Peek(m_values, [&](ValueVector* values) {
        if (values) visited = Platform::abi::PlatformVisitVector(reinterpret_cast<IInspectable*>(values), &PositionRead::Visit, &read);
    });
    if (Platform::abi::Failed(read.failure)) {
        ClearPayloads(payloads, count);
        Platform::CheckHResult(read.failure);
    }
    if (visited == Platform::abi::E_BOUNDS) {
        ClearPayloads(payloads, count);
        // The words the vector's own GetAt uses, so that either way of reading fails alike.
        std::u16string message(u"position ");
        AppendNumber(message, read.position > read.size ? read.position : read.size);
        message += u" is out of range for a vector of size ";
        AppendNumber(message, read.size);
        Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(message));
    }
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
HRESULT PersistentState::GetValuesAt(uint32_t position, uint32_t count, Platform::abi::BoxPayload* payloads) noexcept {
    if (!payloads && count > 0) return Platform::abi::E_POINTER;
    for (uint32_t i = 0; i < count; ++i) payloads[i] = Platform::abi::BoxPayload{};
    return Invoke(this, [&] { ValuesAt(position, count, payloads); });
}

void* PersistentState::FindExtraInterface(const Platform::abi::GUID& iid) noexcept {
    if (iid == Platform::abi::iid_v<abi::IPersistentState2>) return static_cast<abi::IPersistentState2*>(this);
    return ComponentObjectOwnedBy::FindExtraInterface(iid);
}

HRESULT PersistentState::GetIids(uint32_t* count, Platform::abi::GUID** iids) noexcept {
    if (!count || !iids) return Platform::abi::E_POINTER;
    const Platform::abi::GUID ids[] = {Platform::abi::iid_v<abi::IPersistentState>, Platform::abi::iid_v<abi::IPersistentState2>,
                                       Platform::abi::iid_v<abi::IPersistentState3>};
    auto* array = static_cast<Platform::abi::GUID*>(Platform::abi::PlatformAllocate(sizeof(ids)));
    if (!array) return Platform::abi::E_OUTOFMEMORY;
    std::memcpy(array, ids, sizeof(ids));
    *count = 3;
    *iids = array;
    return Platform::abi::S_OK;
}

}  // namespace MorvaneData::Storage::impl
