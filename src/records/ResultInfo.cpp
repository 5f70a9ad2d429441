/*
 * Builds the outcome of an operation and passes its fields across the binary interface. The put_
 * methods go through the C++ setters, which call RefuseIfFrozen before they store anything. The
 * shared success result is made on the first GetSuccessResult call, which publishes its address in
 * g_sharedSuccess; the two unload queries read it there, so asking them never creates it.
 */
#include "records/ResultInfo.h"

#include <atomic>
#include <string_view>

#include "records/RowCells.h"
#include "base/Boundary.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

namespace {

using Platform::abi::HRESULT;
using Platform::abi::HSTRING;

// A view made from a pointer stops at the first NUL, and making one from null is undefined, hence
// the test.
Platform::String UpToFirstNul(const char16_t* text) { return text ? Platform::String(std::u16string_view(text)) : Platform::String(); }

constexpr std::u16string_view kNoSuchTable = u"no such table:";

// Holds no reference: the static in GetSuccessResult owns the object. While this is null, the
// queries answer 0 objects and unused.
std::atomic<ResultInfo*> g_sharedSuccess{nullptr};

}  // namespace

ResultInfo::ResultInfo() : m_data(MakeVector<abi::IPersistentState>()) {}

// The vector is shared, not copied: rows added to it later show up in Data.
ResultInfo::ResultInfo(Platform::com_ptr<StateVector> rows) : m_data(std::move(rows)) {}

// Code 1 with "no such table: Orders" sets the missing-table flag; the same text under code 14, or
// with words before it, does not.
ResultInfo::ResultInfo(int32_t code, const char16_t* source, const char16_t* message)
    : m_errorCode(code),
      m_errorSource(UpToFirstNul(source)),
      m_errorMessage(UpToFirstNul(message)),
      m_tableNotFound(code == 1 && message && std::u16string_view(message).starts_with(kNoSuchTable)),
      m_data(MakeVector<abi::IPersistentState>()) {}

// The shared result belongs to the module itself: the module may be unloaded while it exists,
// as long as nobody else holds it or its Data (see SharedObjectCount).
ResultInfo::ResultInfo(SharedTag) : m_frozen(true) {
    // m_data takes over the vector's first reference. m_frozenData points to the same vector
    // without counting, and stays valid because the Data setter refuses to replace it.
    m_frozenData = new FrozenEmptyVector<abi::IPersistentState>();
    m_data = Platform::com_ptr<StateVector>::attach(m_frozenData);
}

Platform::com_ptr<ResultInfo> ResultInfo::GetSuccessResult() {
    // A static's initialization is serialized, so two threads asking first at the same moment
    // still make one object. It is released when the module is unloaded.
    static const Platform::com_ptr<ResultInfo> shared = [] {
        auto made = Platform::com_ptr<ResultInfo>::attach(new ResultInfo(SharedTag{}));
        // Release pairs with the queries' acquire: a thread that sees the pointer also sees the
        // finished object.
        g_sharedSuccess.store(made.get(), std::memory_order_release);
        return made;
    }();
    return shared;
}

long ResultInfo::SharedObjectCount() noexcept {
    ResultInfo* shared = g_sharedSuccess.load(std::memory_order_acquire);
    return shared ? shared->ModuleObjects() + shared->m_frozenData->ModuleObjects() : 0;
}

bool ResultInfo::SuccessResultIsUnused() noexcept {
    ResultInfo* shared = g_sharedSuccess.load(std::memory_order_acquire);
    // One reference each is the module's own: the static's to the result, and m_data's to the
    // vector. A caller that kept only Data makes this false too.
    return !shared || (shared->HasSoleReference() && shared->m_frozenData->HasSoleReference());
}

void ResultInfo::RefuseIfFrozen() const {
    if (m_frozen)
        Platform::ThrowHResult(Platform::abi::E_ILLEGAL_METHOD_CALL, Platform::String(u"The shared success result cannot be changed."));
}

void ResultInfo::ErrorCode(int32_t value) {
    RefuseIfFrozen();
    m_errorCode = value;
}
void ResultInfo::ErrorSource(Platform::String value) {
    RefuseIfFrozen();
    m_errorSource = std::move(value);
}
void ResultInfo::ErrorMessage(Platform::String value) {
    RefuseIfFrozen();
    m_errorMessage = std::move(value);
}
void ResultInfo::TableNotFound(bool value) {
    RefuseIfFrozen();
    m_tableNotFound = value;
}
void ResultInfo::Data(Platform::com_ptr<StateVector> value) {
    RefuseIfFrozen();
    m_data = std::move(value);
}

HRESULT ResultInfo::get_ErrorCode(int32_t* value) noexcept {
    return Invoke(this, value, [&] { return ErrorCode(); });
}
HRESULT ResultInfo::put_ErrorCode(int32_t value) noexcept {
    return Invoke(this, [&] { ErrorCode(value); });
}
HRESULT ResultInfo::get_ErrorSource(HSTRING* value) noexcept {
    return Invoke(this, value, [&] { return ErrorSource(); });
}
HRESULT ResultInfo::put_ErrorSource(HSTRING value) noexcept {
    // The caller keeps its HSTRING; the copy is made before the setter checks for a frozen result.
    return Invoke(this, [&] { ErrorSource(Platform::String::Copy(value)); });
}
HRESULT ResultInfo::get_ErrorMessage(HSTRING* value) noexcept {
    return Invoke(this, value, [&] { return ErrorMessage(); });
}
HRESULT ResultInfo::put_ErrorMessage(HSTRING value) noexcept {
    return Invoke(this, [&] { ErrorMessage(Platform::String::Copy(value)); });
}
HRESULT ResultInfo::get_HasError(bool* value) noexcept {
    return Invoke(this, value, [&] { return HasError(); });
}
HRESULT ResultInfo::get_TableNotFound(bool* value) noexcept {
    return Invoke(this, value, [&] { return TableNotFound(); });
}
HRESULT ResultInfo::put_TableNotFound(bool value) noexcept {
    return Invoke(this, [&] { TableNotFound(value); });
}
HRESULT ResultInfo::get_Data(StateVector** value) noexcept {
    return Invoke(this, value, [&] { return Data(); });
}
HRESULT ResultInfo::put_Data(StateVector* value) noexcept {
    return Invoke(this, [&] { Data(Platform::com_ptr<StateVector>::wrap(value)); });
}
HRESULT ResultInfo::GetRowCells(uint32_t first, uint32_t rowCount, uint32_t memberCount, abi::RowCell* cells, uint32_t* copied) noexcept {
    // Checked before Invoke so that the count can be zeroed first: a call that fails later leaves
    // 0 there.
    if (!copied) return Platform::abi::E_POINTER;
    *copied = 0;
    // Null cells are fine for zero rows, which copy nothing. Fewer rows than asked is no failure:
    // with 10 rows, first 8 and rowCount 5, at most 2 are copied.
    if (rowCount > 0 && !cells) return Platform::abi::E_POINTER;
    // Data is held for the call: a vector made elsewhere, read through its interface, may run
    // code that replaces it.
    return Invoke(this, [&] { *copied = CopyRowCells(Data().get(), first, rowCount, memberCount, cells); });
}

}  // namespace MorvaneData::Storage::impl
