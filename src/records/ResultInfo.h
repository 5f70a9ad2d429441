// ResultInfo: the outcome of one operation (error code, source, message, missing-table flag,
// and the rows of a read). Plain fields, no lock: a result is changed by one thread at a time.
// The one shared success result is frozen: its setters and its Data vector refuse changes, so
// no caller can make later operations look failed.
#pragma once

#include "MorvaneData/Storage.abi.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"
#include "records/FrozenEmptyVector.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

using StateVector = Platform::abi::IVector<abi::IPersistentState*>;

class ResultInfo final : public ComponentObject<ResultInfo, abi::IResultInfo, abi::IResultInfo2> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.ResultInfo";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kResultInfo;

    // Defaults, with a new empty Data vector.
    ResultInfo();
    // A successful read: code 0, the given rows as Data.
    explicit ResultInfo(Platform::com_ptr<StateVector> rows);
    // A failure. Source and message are cut at their first NUL; a null pointer means absent
    // (a null string). TableNotFound follows the code and the message.
    ResultInfo(int32_t code, const char16_t* source, const char16_t* message);

    // The one shared success result (a new reference to it each call).
    static Platform::com_ptr<ResultInfo> GetSuccessResult();
    // True while nothing but the module holds the shared success result (or it was never made).
    static bool SuccessResultIsUnused() noexcept;
    // The module objects the shared success result is made of (itself and its Data, and their
    // weak blocks once asked for), once made: they count in the module like any other, and stay
    // until the module goes.
    static long SharedObjectCount() noexcept;

    int32_t ErrorCode() const noexcept { return m_errorCode; }
    void ErrorCode(int32_t value);
    Platform::String ErrorSource() const { return m_errorSource; }
    void ErrorSource(Platform::String value);
    Platform::String ErrorMessage() const { return m_errorMessage; }
    void ErrorMessage(Platform::String value);
    bool HasError() const noexcept { return m_errorCode != 0; }
    bool TableNotFound() const noexcept { return m_tableNotFound; }
    void TableNotFound(bool value);
    Platform::com_ptr<StateVector> Data() const { return m_data; }
    void Data(Platform::com_ptr<StateVector> value);

    // Binary members.
    Platform::abi::HRESULT get_ErrorCode(int32_t* value) noexcept override;
    Platform::abi::HRESULT put_ErrorCode(int32_t value) noexcept override;
    Platform::abi::HRESULT get_ErrorSource(Platform::abi::HSTRING* value) noexcept override;
    Platform::abi::HRESULT put_ErrorSource(Platform::abi::HSTRING value) noexcept override;
    Platform::abi::HRESULT get_ErrorMessage(Platform::abi::HSTRING* value) noexcept override;
    Platform::abi::HRESULT put_ErrorMessage(Platform::abi::HSTRING value) noexcept override;
    Platform::abi::HRESULT get_HasError(bool* value) noexcept override;
    Platform::abi::HRESULT get_TableNotFound(bool* value) noexcept override;
    Platform::abi::HRESULT put_TableNotFound(bool value) noexcept override;
    Platform::abi::HRESULT get_Data(StateVector** value) noexcept override;
    Platform::abi::HRESULT put_Data(StateVector* value) noexcept override;
    Platform::abi::HRESULT GetRowCells(uint32_t first, uint32_t rowCount, uint32_t memberCount, abi::RowCell* cells,
                                       uint32_t* copied) noexcept override;

private:
    struct SharedTag {};
    explicit ResultInfo(SharedTag);
    void RefuseIfFrozen() const;

    int32_t m_errorCode = 0;
    Platform::String m_errorSource;
    Platform::String m_errorMessage;
    bool m_tableNotFound = false;
    bool m_frozen = false;
    Platform::com_ptr<StateVector> m_data;
    FrozenEmptyVector<abi::IPersistentState>* m_frozenData = nullptr;  // the shared result's Data
};

}  // namespace MorvaneData::Storage::impl
