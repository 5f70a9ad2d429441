// The asynchronous members of Database.
#include "engine/Database.h"
#include "runtime/Boundary.h"

namespace MorvaneData::Storage::impl {

using Platform::abi::HRESULT;
using Platform::abi::HSTRING;
using ResultOperation = Platform::abi::IAsyncOperation<abi::IResultInfo*>;

HRESULT Database::SaveChangesAsync(Platform::abi::IVector<abi::IPersistentState*>*, ResultOperation** operation) noexcept {
    return Invoke(this, operation, []() -> Platform::com_ptr<ResultOperation> { Platform::ThrowHResult(Platform::abi::E_NOTIMPL); });
}
HRESULT Database::ReadDataAsync(HSTRING, ObjectVector*, abi::IMetadataClass*, ResultOperation** operation) noexcept {
    return Invoke(this, operation, []() -> Platform::com_ptr<ResultOperation> { Platform::ThrowHResult(Platform::abi::E_NOTIMPL); });
}
HRESULT Database::ReadDataWithClassAsync(HSTRING sql, abi::IMetadataClass* metadataClass, ResultOperation** operation) noexcept {
    return ReadDataAsync(sql, nullptr, metadataClass, operation);
}
HRESULT Database::ReadDataSqlAsync(HSTRING sql, ResultOperation** operation) noexcept {
    return ReadDataAsync(sql, nullptr, nullptr, operation);
}

}  // namespace MorvaneData::Storage::impl
