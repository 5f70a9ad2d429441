// PersistentState: one stored object crossing the boundary: its class, its values in member
// order, the status that tells saving what to do, and the row id an insert gave it (64 bits).
// The class and the Values vector are read and replaced under the object's guard (a save may
// run while the application replaces them); the status and the row id are plain fields.
#pragma once

#include <atomic>
#include <cstdint>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "records/FieldGuard.h"
#include "records/RowCells.h"
#include "records/RowPlace.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

class PersistentValue;
using ValueVector = Platform::abi::IVector<abi::IPersistentValue*>;

class PersistentState final
    : public ComponentObjectOwnedBy<PersistentState, PlacedModuleOwner, abi::IPersistentState, abi::IPersistentState3> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.PersistentState";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kPersistentState;

    // The most values a new state keeps room for in its own block.
    static constexpr uint32_t kValueRoom = 16;

    // A new state of this class (null allowed) with a new empty Values vector. For a class of the
    // component's own, the state, its vector and a value per member (up to kValueRoom) share one
    // block of row memory, as a read row's do; AddValue places the values there in turn.
    static Platform::com_ptr<PersistentState> MakeNew(abi::IMetadataClass* metadata);
    // A state of this class (null allowed) with a new empty Values vector, allocated alone.
    explicit PersistentState(abi::IMetadataClass* metadata);
    // For reading rows: a state inside a row block, its values vector given already filled.
    PersistentState(RowPlace place, abi::IMetadataClass* metadata, int32_t status, Platform::com_ptr<ValueVector> values) noexcept;

    int32_t Status() const noexcept { return m_status; }
    void Status(int32_t value) noexcept { m_status = value; }
    // The held objects, each with a reference of the caller's own.
    Platform::com_ptr<abi::IMetadataClass> Metadata() const noexcept { return m_guard.Load(m_metadata); }
    // Whether the state's class is metadata now, asked without a reference.
    bool HasMetadata(const abi::IMetadataClass* metadata) const noexcept {
        bool same = false;
        m_guard.Peek(m_metadata, [&](abi::IMetadataClass* held) { same = held == metadata; });
        return same;
    }
    void Metadata(abi::IMetadataClass* value) noexcept {
        m_guard.Exchange(m_metadata, Platform::com_ptr<abi::IMetadataClass>::wrap(value));
    }
    Platform::com_ptr<ValueVector> Values() const noexcept { return m_guard.Load(m_values); }
    // Runs read on the values vector held now (may be null) under the state's guard, taking no
    // reference: read may visit the vector through the platform, and must call nothing else of it.
    template <class Read> void PeekValues(Read&& read) const { m_guard.Peek(m_values, std::forward<Read>(read)); }
    void Values(ValueVector* value) noexcept { m_guard.Exchange(m_values, Platform::com_ptr<ValueVector>::wrap(value)); }
    // The row id while it fits 32 bits; a larger one throws E_BOUNDS naming RowId.
    int32_t Id() const;
    void Id(int32_t value) noexcept { m_rowId = value; }
    int64_t RowId() const noexcept { return m_rowId; }
    void RowId(int64_t value) noexcept { m_rowId = value; }

    void AppendValue(uint32_t memberIndex, bool flag, Platform::abi::IInspectable* value);
    // The values at position .. position + count - 1 of Values, as IPersistentState3::GetValuesAt
    // gives them.
    void ValuesAt(uint32_t position, uint32_t count, Platform::abi::BoxPayload* payloads) const;
    Platform::com_ptr<abi::IPersistentValue> FindValue(abi::IMetadataMember* member) const;
    // The state's first count values into cells, as IResultInfo2::GetRowCells gives them, when
    // the row is alike shape; a shape not yet taken is taken from this row. held is a vector whose
    // lock the caller holds, never read as the state's values. Runs only the platform's code and ours.
    RowCellsRead CellsAt(uint32_t count, abi::RowCell* cells, RowShape& shape, const void* held) const noexcept;

    Platform::abi::HRESULT get_Status(int32_t* value) noexcept override;
    Platform::abi::HRESULT put_Status(int32_t value) noexcept override;
    Platform::abi::HRESULT get_Metadata(abi::IMetadataClass** value) noexcept override;
    Platform::abi::HRESULT put_Metadata(abi::IMetadataClass* value) noexcept override;
    Platform::abi::HRESULT get_Values(ValueVector** value) noexcept override;
    Platform::abi::HRESULT put_Values(ValueVector* value) noexcept override;
    Platform::abi::HRESULT get_Id(int32_t* value) noexcept override;
    Platform::abi::HRESULT put_Id(int32_t value) noexcept override;
    Platform::abi::HRESULT get_RowId(int64_t* value) noexcept override;
    Platform::abi::HRESULT put_RowId(int64_t value) noexcept override;
    Platform::abi::HRESULT AddValue(uint32_t memberIndex, bool flag, Platform::abi::IInspectable* value) noexcept override;
    Platform::abi::HRESULT FindValue(abi::IMetadataMember* member, abi::IPersistentValue** value) noexcept override;
    Platform::abi::HRESULT GetValuesAt(uint32_t position, uint32_t count, Platform::abi::BoxPayload* payloads) noexcept override;

    // IPersistentState2 is answered by the IPersistentState3 pointer, whose first part it is, and
    // listed with the others.
    void* FindExtraInterface(const Platform::abi::GUID& iid) noexcept;
    Platform::abi::HRESULT GetIids(uint32_t* count, Platform::abi::GUID** iids) noexcept override;

private:
    friend class Platform::impl::ObjectBase<PersistentState, PlacedModuleOwner, abi::IPersistentState, abi::IPersistentState3>;
    void FinalRelease() noexcept;

    // A new value, in the next free slot of the block's room while there is one.
    Platform::com_ptr<PersistentValue> NewValue(Platform::com_ptr<abi::IMetadataMember> member, bool flag,
                                                Platform::abi::IInspectable* value);
    Platform::com_ptr<abi::IMetadataMember> MemberOfClass(uint32_t memberIndex) const;

    // The small fields fill one word (the place in the row block is kept in the reference word):
    // a state is made for every read row.
    FieldGuard m_guard;
    uint8_t m_valueRoom = 0;                 // value slots of the block this state holds (one hold each)
    std::atomic<uint8_t> m_valuesPlaced{0};  // of those, the ones taken by a value
    int32_t m_status = 0;
    int64_t m_rowId = 0;
    Platform::com_ptr<abi::IMetadataClass> m_metadata;
    Platform::com_ptr<ValueVector> m_values;
};
// Its two vtables, its reference word, the small fields, the row id and two references.
static_assert(sizeof(PersistentState) == 7 * sizeof(void*));
static_assert(PersistentState::kValueRoom <= UINT8_MAX);

}  // namespace MorvaneData::Storage::impl
