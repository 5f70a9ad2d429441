// OperationControl: what an operation run as asynchronous work learns and tells while it runs:
// whether it is asked to stop, the one step after which it no longer may (its commit), and its
// progress (rows done of the rows it will write; of 0 for a read, which cannot know). An
// operation run without a work context (a synchronous call) is never asked to stop and reports
// nothing. A cancel reaches only the operation whose control it is: the engine's own interrupt
// (a progress handler, see InterruptOnCancel) is set on the connection for that operation alone
// and answers only while the operation has not begun its commit.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "Platform/abi_async.h"

namespace MorvaneData::Storage::impl {

class Connection;

// Where an operation stands, for the test hook below: before row index of a pass (a state or a
// row given as cells of a save; a row of a read), just before it asks to begin its commit, and
// once the commit has begun (for a read: it has read its last row).
enum class OperationPoint { Row, BeforeCommit, Committing };

// Test hook: when set, called at each point of every operation (on the thread running it).
inline std::atomic<void (*)(OperationPoint point, uint64_t index)> TEST_operationAt{nullptr};

class OperationControl {
public:
    // context null: an operation that cannot be canceled and reports no progress.
    explicit OperationControl(Platform::abi::IAsyncWorkContext* context = nullptr) noexcept : m_context(context) {}
    OperationControl(const OperationControl&) = delete;
    OperationControl& operator=(const OperationControl&) = delete;

    // Whether the operation runs as work that can be canceled.
    bool Cancelable() const noexcept { return m_context != nullptr; }
    // Whether a cancel waits (and the commit has not begun).
    bool CancelRequested() const noexcept {
        bool requested = false;
        if (m_context) m_context->get_CancelRequested(&requested);
        return requested;
    }
    // How many rows the operation will write (0: not known, as for a read).
    void Total(uint64_t total) noexcept { m_total = total; }
    // Before row index of a pass; counts says whether it is one of the rows Total counts. Reports
    // progress when due (the progress handler may cancel from there) and returns false when a
    // cancel waits: the operation then stops before the row.
    bool NextRow(uint64_t index, bool counts) {
        if (auto hook = TEST_operationAt.load(std::memory_order_relaxed)) hook(OperationPoint::Row, index);
        if (!m_context) return true;
        if (counts && m_done >= m_nextReport) Report();
        if (CancelRequested()) return false;
        if (counts) ++m_done;
        return true;
    }
    // A pass made again from its first row (after a rollback): done counts from 0 again, while
    // the figures reported never go back.
    void PassBegins() noexcept { m_done = 0; }
    // Just before the commit: false when a cancel came first (the operation then rolls back and
    // ends Canceled); true moves the operation past the reach of any cancel, at once.
    bool BeginCommit();
    // BeginCommit at the end of work without a commit point of its own (a read with no row, a
    // save with nothing to write, work that failed): false when a cancel came first, and from
    // then on; true once BeginCommit gave true, and from then on.
    bool Finish() noexcept {
        bool mayCommit = true;
        if (m_context) m_context->BeginCommit(&mayCommit);
        return mayCommit;
    }
    // The final figures, to the progress handler now (while the operation still holds its
    // Database, so that the handler runs inside it as every other call does).
    void Flush();

private:
    void Report();

    Platform::abi::IAsyncWorkContext* m_context;
    uint64_t m_total = 0;
    uint64_t m_done = 0;
    uint64_t m_reported = 0;
    uint64_t m_nextReport = 0;
};

// For as long as it lives, a statement that control's operation runs on connection fails with
// SQLITE_INTERRUPT once a cancel waits and the commit has not begun: the engine asks every
// kInstructions virtual machine instructions. Set only for an operation that can be canceled,
// and taken off again before the connection serves anything else.
class InterruptOnCancel {
public:
    InterruptOnCancel(Connection& connection, const OperationControl& control) noexcept;
    ~InterruptOnCancel();
    InterruptOnCancel(const InterruptOnCancel&) = delete;
    InterruptOnCancel& operator=(const InterruptOnCancel&) = delete;

    static constexpr int kInstructions = 100;

private:
    Connection& m_connection;
    sqlite3* m_handle;  // the connection's when set; null when not set
};

}  // namespace MorvaneData::Storage::impl
