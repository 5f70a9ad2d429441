/*
 * Makes a deep copy of cell runs in two passes. The constructor first copies each run with its
 * member indexes and cells, and adds up the bytes those cells point at. It then allocates one
 * block of that size and has Repoint move every cell's pointer from the caller's buffer into it.
 * Both passes size a cell with PointedBytes, so the block cannot run short.
 */
#include "engine/CopiedCellRuns.h"

#include <algorithm>
#include <cstring>

namespace MorvaneData::Storage::impl {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);

// With an alignment of 16, 10 bytes take 16, 17 take 32 and 0 stays 0.
constexpr size_t Rounded(size_t bytes) noexcept { return (bytes + kAlign - 1) / kAlign * kAlign; }

}  // namespace

size_t CopiedCellRuns::PointedBytes(const abi::StateCell& cell) noexcept {
    switch (cell.kind) {
    case abi::CellKind::String: return cell.text && cell.length > 0 ? Rounded(size_t{cell.length} * sizeof(char16_t)) : 0;
    case abi::CellKind::Guid: return cell.guid && cell.length == sizeof(abi::GUID) ? Rounded(sizeof(abi::GUID)) : 0;
    case abi::CellKind::UInt8Array: return cell.bytes && cell.length > 0 ? Rounded(cell.length) : 0;
    default: return 0;
    }
}

// A cell of size 0 keeps its pointer as it came, null or not. The default case can therefore only
// be UInt8Array.
void CopiedCellRuns::Repoint(abi::StateCell& cell, std::byte*& next) noexcept {
    const size_t bytes = PointedBytes(cell);
    if (bytes == 0) return;
    switch (cell.kind) {
    case abi::CellKind::String:
        std::memcpy(next, cell.text, size_t{cell.length} * sizeof(char16_t));
        cell.text = reinterpret_cast<const char16_t*>(next);
        break;
    case abi::CellKind::Guid:
        std::memcpy(next, cell.guid, sizeof(abi::GUID));
        cell.guid = reinterpret_cast<const abi::GUID*>(next);
        break;
    default:
        std::memcpy(next, cell.bytes, cell.length);
        cell.bytes = reinterpret_cast<const uint8_t*>(next);
        break;
    }
    next += bytes;
}

CopiedCellRuns::CopiedCellRuns(std::span<const abi::CellRun> runs) {
    m_runs.reserve(runs.size());
    m_members.reserve(runs.size());
    m_cells.reserve(runs.size());
    m_classes.reserve(runs.size());
    size_t storage = 0;
    for (const abi::CellRun& run : runs) {
        abi::CellRun& copy = m_runs.emplace_back(run);
        m_classes.push_back(Platform::com_ptr<abi::IMetadataClass>::wrap(run.metadata));
        std::vector<uint32_t>& members = m_members.emplace_back();
        if (run.memberIndexes) members.assign(run.memberIndexes, run.memberIndexes + run.memberCount);
        copy.memberIndexes = run.memberIndexes ? members.data() : nullptr;
        std::vector<abi::StateCell>& cells = m_cells.emplace_back();
        // The product is taken in size_t: 70000 rows of 70000 members would wrap in 32 bits.
        if (run.cells) cells.assign(run.cells, run.cells + size_t{run.rowCount} * run.memberCount);
        copy.cells = run.cells ? cells.data() : nullptr;
        for (const abi::StateCell& cell : cells) storage += PointedBytes(cell);
    }
    // One block for everything the cells point at: the copy makes a handful of allocations,
    // not one per text.
    if (storage == 0) return;
    // The total is a multiple of kAlign and an element is at least kAlign bytes long, so the
    // division loses nothing.
    m_storage = std::make_unique_for_overwrite<std::max_align_t[]>(storage / kAlign);
    auto* next = reinterpret_cast<std::byte*>(m_storage.get());
    for (std::vector<abi::StateCell>& cells : m_cells)
        for (abi::StateCell& cell : cells) Repoint(cell, next);
}

}  // namespace MorvaneData::Storage::impl
