#include "engine/OperationControl.h"

#include <algorithm>

#include "engine/Connection.h"

namespace MorvaneData::Storage::impl {

bool OperationControl::BeginCommit() {
    if (auto hook = TEST_operationAt.load(std::memory_order_relaxed)) hook(OperationPoint::BeforeCommit, 0);
    bool mayCommit = true;
    if (m_context) m_context->BeginCommit(&mayCommit);
    if (!mayCommit) return false;
    if (auto hook = TEST_operationAt.load(std::memory_order_relaxed)) hook(OperationPoint::Committing, 0);
    return true;
}

// Reported every 1 % of the total, or every 64 rows when the total is not known; the operation
// spaces the calls in time.
void OperationControl::Report() {
    m_reported = std::max(m_reported, m_done);
    m_nextReport = m_done + (m_total == 0 ? 64 : std::max<uint64_t>(1, m_total / 100));
    m_context->ReportProgress(m_reported, m_total);
}

void OperationControl::Flush() {
    if (!m_context) return;
    m_reported = std::max(m_reported, m_done);
    m_context->ReportProgress(m_reported, m_total);
    m_context->FlushProgress();
}

namespace {

int AnswerCancel(void* control) noexcept { return static_cast<const OperationControl*>(control)->CancelRequested() ? 1 : 0; }

}  // namespace

InterruptOnCancel::InterruptOnCancel(Connection& connection, const OperationControl& control) noexcept
    : m_connection(connection), m_handle(nullptr) {
    // Only an operation that can be canceled pays for the handler.
    if (!connection.IsOpen() || !control.Cancelable()) return;
    m_handle = connection.Handle();
    sqlite3_progress_handler(m_handle, kInstructions, &AnswerCancel, const_cast<OperationControl*>(&control));
}

InterruptOnCancel::~InterruptOnCancel() {
    // The connection may have been dropped meanwhile (a rollback that failed): then there is
    // nothing left to take the handler off.
    if (m_handle && m_connection.Handle() == m_handle) sqlite3_progress_handler(m_handle, 0, nullptr, nullptr);
}

}  // namespace MorvaneData::Storage::impl
