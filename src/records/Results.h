// Every ResultInfo the component makes, and the texts of the failures it detects itself.
#pragma once

#include <string_view>

#include "Platform/com_ptr.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

namespace ResultText {
inline constexpr const char16_t* CreateConnection = u"Database::CreateConnection";
inline constexpr const char16_t* Close = u"Database::Close";
inline constexpr const char16_t* ReadSchema = u"Database::ReadSchema";
inline constexpr const char16_t* CreateTable = u"Database::CreateTable";
inline constexpr const char16_t* AddColumn = u"Database::AddColumn";
inline constexpr std::u16string_view ExecuteNonQueryPrepare = u"Database::ExecuteNonQuery::Prepare - ";
inline constexpr std::u16string_view ExecuteNonQueryStep = u"Database::ExecuteNonQuery::Step - ";
inline constexpr const char16_t* ReadData = u"Database::ReadData";
inline constexpr const char16_t* Bind = u"PersistentState::Bind";
inline constexpr std::u16string_view UnsupportedTypeHead = u"Support for type '";
inline constexpr std::u16string_view UnsupportedTypeMiddle = u"' is not implemented yet (TypeCode: ";
inline constexpr std::u16string_view UnsupportedTypeTail = u").";
inline constexpr std::u16string_view RowNotFound =
    u"Row not found error: Usually a concurrency control error occured, but the data might also be already deleted.";
inline constexpr std::u16string_view JournalModeKeptHead = u"The file cannot enter write-ahead log mode; its journal mode stays \"";
inline constexpr std::u16string_view JournalModeKeptTail = u"\".";
inline constexpr const char16_t* AlreadyDeleted = u"Already deleted error: Row to delete not found.";
}  // namespace ResultText

namespace ResultCode {
inline constexpr int32_t UnsupportedType = 1;
inline constexpr int32_t CannotSave = 1;
inline constexpr int32_t AlreadyDeleted = 9;
inline constexpr int32_t RowNotFound = 23;
}  // namespace ResultCode

// The shared success result.
inline Platform::com_ptr<ResultInfo> Success() { return ResultInfo::GetSuccessResult(); }
// A failure with the given code, source and message (either may be null: absent).
inline Platform::com_ptr<ResultInfo> Failure(int32_t code, const char16_t* source, const char16_t* message) {
    return Platform::com_ptr<ResultInfo>::attach(new ResultInfo(code, source, message));
}
// A successful read that returned rows.
inline Platform::com_ptr<ResultInfo> Rows(Platform::com_ptr<StateVector> rows) {
    return Platform::com_ptr<ResultInfo>::attach(new ResultInfo(std::move(rows)));
}

}  // namespace MorvaneData::Storage::impl
