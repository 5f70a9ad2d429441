// Values of every kind a cell carries, each as the cell that IDatabase7::SaveCells2 and
// IPersistentStateFactory3::CreateStates2 take and as the box a state holds for it, so that a
// test saves the same rows through cells and through states and compares what each wrote.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "MorvaneData/Storage.h"

namespace MorvaneTest {

// One value: its cell and its box (null for SQL NULL).
struct KindValue {
    MorvaneData::Storage::abi::StateCell cell{};
    Platform::Object box{nullptr};
};

// Makes values, keeping what their cells point at (GUIDs, bytes, texts) for as long as it lives.
class KindValues {
public:
    using CellKind = MorvaneData::Storage::abi::CellKind;

    KindValue Null() { return {}; }
    KindValue Int32(int32_t v) { return Make(CellKind::Int32, &Cell::int32, v, Platform::box_value(v)); }
    KindValue Int64(int64_t v) { return Make(CellKind::Int64, &Cell::int64, v, Platform::box_value(v)); }
    KindValue DateTime(int64_t ticks) {
        return Make(CellKind::DateTime, &Cell::int64, ticks, Platform::box_value(Platform::DateTime{ticks}));
    }
    KindValue TimeSpan(int64_t ticks) {
        return Make(CellKind::TimeSpan, &Cell::int64, ticks, Platform::box_value(Platform::TimeSpan{ticks}));
    }
    KindValue UInt8(uint8_t v) { return Make(CellKind::UInt8, &Cell::uint8, v, Platform::box_value(v)); }
    KindValue Int16(int16_t v) { return Make(CellKind::Int16, &Cell::int16, v, Platform::box_value(v)); }
    KindValue UInt16(uint16_t v) { return Make(CellKind::UInt16, &Cell::uint16, v, Platform::box_value(v)); }
    KindValue UInt32(uint32_t v) { return Make(CellKind::UInt32, &Cell::uint32, v, Platform::box_value(v)); }
    KindValue UInt64(uint64_t v) { return Make(CellKind::UInt64, &Cell::uint64, v, Platform::box_value(v)); }
    KindValue Single(float v) { return Make(CellKind::Single, &Cell::single, v, Platform::box_value(v)); }
    KindValue Char16(char16_t v) { return Make(CellKind::Char16, &Cell::char16, v, Platform::box_value(v)); }
    KindValue Guid(const Platform::Guid& v) {
        KindValue value = Make(CellKind::Guid, &Cell::guid, &m_guids.emplace_back(v), Platform::box_value(v));
        value.cell.length = sizeof(Platform::Guid);
        return value;
    }
    KindValue Bytes(std::initializer_list<uint8_t> v) {
        const std::vector<uint8_t>& kept = m_bytes.emplace_back(v);
        KindValue value = Make(CellKind::UInt8Array, &Cell::bytes, kept.empty() ? nullptr : kept.data(),
                               Platform::box_value(std::span<const uint8_t>(kept)));
        value.cell.length = static_cast<uint32_t>(kept.size());
        return value;
    }
    KindValue Text(std::u16string_view v) {
        const std::u16string& kept = m_texts.emplace_back(v);
        KindValue value = Make(CellKind::String, &Cell::text, kept.empty() ? nullptr : kept.data(), Platform::box_value(kept));
        value.cell.length = static_cast<uint32_t>(kept.size());
        return value;
    }

private:
    using Cell = MorvaneData::Storage::abi::StateCell;

    template <class Slot, class V> static KindValue Make(CellKind kind, Slot Cell::*slot, V v, Platform::Object box) {
        KindValue value;
        value.cell.kind = kind;
        value.cell.*slot = v;
        value.box = std::move(box);
        return value;
    }

    std::deque<Platform::Guid> m_guids;
    std::deque<std::vector<uint8_t>> m_bytes;
    std::deque<std::u16string> m_texts;
};

// Rows of one class and status: one run of SaveCells2, or one state a row for SaveChanges.
struct KindRun {
    MorvaneData::Storage::MetadataClass metadata{nullptr};
    int32_t status = 0;
    std::vector<uint32_t> members;
    std::vector<std::vector<KindValue>> rows;  // one value per member
};

// The states of runs, in order, each value the box of its KindValue.
inline Platform::Vector<MorvaneData::Storage::PersistentState> StatesOf(const std::vector<KindRun>& runs) {
    using namespace MorvaneData::Storage;
    auto states = Platform::Vector<PersistentState>::Make();
    for (const KindRun& run : runs)
        for (const auto& row : run.rows) {
            PersistentState state(run.metadata);
            for (size_t i = 0; i < row.size(); ++i) state.AddValue(run.members[i], false, row[i].box);
            state.Status(run.status);
            states.Append(state);
        }
    return states;
}

// The cells of runs, kept for the CellRuns that point at them.
class KindCellRuns {
public:
    explicit KindCellRuns(const std::vector<KindRun>& runs) {
        m_cells.resize(runs.size());
        m_rowIds.resize(runs.size());
        for (size_t k = 0; k < runs.size(); ++k) {
            for (const auto& row : runs[k].rows)
                for (const KindValue& value : row) m_cells[k].push_back(value.cell);
            m_rowIds[k].assign(runs[k].rows.size(), -1);
            m_runs.push_back({runs[k].metadata.abi(), runs[k].status, static_cast<uint32_t>(runs[k].members.size()), runs[k].members.data(),
                              static_cast<uint32_t>(runs[k].rows.size()), m_cells[k].data(),
                              runs[k].status == MorvaneData::Storage::PersistentStatus::New ? m_rowIds[k].data() : nullptr});
        }
    }
    const MorvaneData::Storage::abi::CellRun* data() const noexcept { return m_runs.data(); }
    uint32_t size() const noexcept { return static_cast<uint32_t>(m_runs.size()); }
    // The row ids of the New rows, in order.
    std::vector<int64_t> RowIds() const {
        std::vector<int64_t> all;
        for (size_t k = 0; k < m_runs.size(); ++k)
            if (m_runs[k].rowIds) all.insert(all.end(), m_rowIds[k].begin(), m_rowIds[k].end());
        return all;
    }

private:
    std::vector<std::vector<MorvaneData::Storage::abi::StateCell>> m_cells;
    std::vector<std::vector<int64_t>> m_rowIds;
    std::vector<MorvaneData::Storage::abi::CellRun> m_runs;
};

// SaveCells2 of runs on db; the call's HRESULT, result set when it succeeded.
inline Platform::abi::HRESULT SaveCells2(const MorvaneData::Storage::Database& db, const KindCellRuns& runs,
                                         MorvaneData::Storage::ResultInfo& result) {
    auto saver = db.pointer().try_as<MorvaneData::Storage::abi::IDatabase7>();
    if (!saver) return Platform::abi::E_NOINTERFACE;
    Platform::com_ptr<MorvaneData::Storage::abi::IResultInfo> slot;
    Platform::abi::HRESULT code = saver->SaveCells2(runs.size(), runs.data(), slot.put());
    result = MorvaneData::Storage::ResultInfo(std::move(slot));
    return code;
}

// A class with a member for every kind a cell carries beyond the first six: Id (the key), then
// When, Took, Tag, Bytes, Small, Short, Word, Unsigned, Big, Ratio, Letter (each nullable), and
// Version.
inline MorvaneData::Storage::MetadataClass EveryKindClass() {
    MorvaneData::Storage::MetadataClass kinds(u"Kinds");
    kinds.AddMember(u"System.Int64", u"Id", false, true, false);
    const struct {
        const char16_t* type;
        const char16_t* name;
    } members[] = {{u"System.DateTime", u"When"}, {u"System.TimeSpan", u"Took"},  {u"System.Guid", u"Tag"},
                   {u"System.Byte[]", u"Bytes"},  {u"System.Int32", u"Small"},    {u"System.Int32", u"Short"},
                   {u"System.Int32", u"Word"},    {u"System.Int64", u"Unsigned"}, {u"System.Int64", u"Big"},
                   {u"System.Double", u"Ratio"},  {u"System.String", u"Letter"}};
    for (const auto& member : members) kinds.AddMember(member.type, member.name, true, false, false);
    kinds.AddMember(u"System.Int32", u"Version", false, false, true);
    return kinds;
}

}  // namespace MorvaneTest
