// Runs of cells copied for work that runs after the call that gave them: the member indexes, the
// cells and everything a cell points at (texts, GUIDs, bytes) in storage of the copy's own, so
// the caller's buffers may go once the call returns. The classes are the caller's objects, held
// by a reference. The row id slots of New runs stay the caller's: a save writes them where the
// caller reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"

namespace MorvaneData::Storage::impl {

class CopiedCellRuns {
public:
    // Copies runs. A pointer the runs lack (a null text of a length, say) stays null in the copy,
    // for the check that follows to refuse as it refuses the caller's; a Guid cell of a length
    // other than 16 is left as it is for the same reason.
    explicit CopiedCellRuns(std::span<const abi::CellRun> runs);
    CopiedCellRuns(const CopiedCellRuns&) = delete;
    CopiedCellRuns& operator=(const CopiedCellRuns&) = delete;

    // The copied runs, pointing into this object (the row ids aside).
    std::span<const abi::CellRun> Runs() const noexcept { return m_runs; }

private:
    // The bytes a cell points at that the copy keeps, rounded up to keep every copy aligned.
    static size_t PointedBytes(const abi::StateCell& cell) noexcept;
    // Copies what cell points at to next and points the cell there.
    static void Repoint(abi::StateCell& cell, std::byte*& next) noexcept;

    std::vector<abi::CellRun> m_runs;
    std::vector<std::vector<uint32_t>> m_members;
    std::vector<std::vector<abi::StateCell>> m_cells;
    std::unique_ptr<std::max_align_t[]> m_storage;
    std::vector<Platform::com_ptr<abi::IMetadataClass>> m_classes;
};

}  // namespace MorvaneData::Storage::impl
