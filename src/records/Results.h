// Every ResultInfo the component makes, and the texts of the failures it detects itself.
#pragma once

#include <string_view>

#include "Platform/com_ptr.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

namespace ResultText {
// The pointer constants are whole, NUL-terminated texts that Failure can take as they are. A text
// joined from the views below must be NUL-terminated before it is passed.
inline constexpr const char16_t* kCreateConnection = u"Database::CreateConnection";
inline constexpr const char16_t* kClose = u"Database::Close";
inline constexpr const char16_t* kReadSchema = u"Database::ReadSchema";
inline constexpr const char16_t* kCreateTable = u"Database::CreateTable";
inline constexpr const char16_t* kAddColumn = u"Database::AddColumn";
// Ends in a separator, so that further text can follow it in the source.
inline constexpr std::u16string_view kExecuteNonQueryPrepare = u"Database::ExecuteNonQuery::Prepare - ";
inline constexpr std::u16string_view kExecuteNonQueryStep = u"Database::ExecuteNonQuery::Step - ";
inline constexpr const char16_t* kReadData = u"Database::ReadData";
inline constexpr const char16_t* kBind = u"PersistentState::Bind";
// For a type X with code 20 the three pieces give: Support for type 'X' is not implemented yet
// (TypeCode: 20).
inline constexpr std::u16string_view kUnsupportedTypeHead = u"Support for type '";
inline constexpr std::u16string_view kUnsupportedTypeMiddle = u"' is not implemented yet (TypeCode: ";
inline constexpr std::u16string_view kUnsupportedTypeTail = u").";
inline constexpr std::u16string_view kRowNotFound =
    u"Row not found error: Usually a concurrency control error occured, but the data might also be already deleted.";
// The head opens the quotation mark and the tail closes it, so the mode goes between them bare.
inline constexpr std::u16string_view kJournalModeKeptHead = u"The file cannot enter write-ahead log mode; its journal mode stays \"";
inline constexpr std::u16string_view kJournalModeKeptTail = u"\".";
inline constexpr std::u16string_view kFileReplacedHead = u"Another file was put at \"";
inline constexpr std::u16string_view kFileReplacedTail =
    u"\" while this Database kept the old one open in write-ahead log mode, and another connection still has the old file open: "
    u"closing this one now could leave the old file's log for the new file. Nothing was written; try again once that "
    u"connection has closed.";
inline constexpr const char16_t* kAlreadyDeleted = u"Already deleted error: Row to delete not found.";
}  // namespace ResultText

namespace ResultCode {
// Three names share 1, so the code alone cannot tell these failures apart. It is also the code
// ResultInfo tests for a missing table, but their messages must start with "no such table:" to set
// that flag. A new code must not be 0, which HasError reads as success.
inline constexpr int32_t kUnsupportedType = 1;
inline constexpr int32_t kCannotSave = 1;
inline constexpr int32_t kSharedColumn = 1;
inline constexpr int32_t kAlreadyDeleted = 9;
inline constexpr int32_t kFileReplaced = 14;  // SQLITE_CANTOPEN
inline constexpr int32_t kRowNotFound = 23;
}  // namespace ResultCode

// The shared success result.
inline Platform::com_ptr<ResultInfo> Success() { return ResultInfo::GetSuccessResult(); }
// A failure with the given code, source and message (either may be null: absent).
inline Platform::com_ptr<ResultInfo> Failure(int32_t code, const char16_t* source, const char16_t* message) {
    // attach takes over the reference that new made, without adding one. Both texts are copied
    // into the result, so the pointers need only last for the call.
    return Platform::com_ptr<ResultInfo>::attach(new ResultInfo(code, source, message));
}
// A successful read that returned rows.
inline Platform::com_ptr<ResultInfo> Rows(Platform::com_ptr<StateVector> rows) {
    // Unlike the shared success result, this one is new and not frozen, so its setters work.
    // Having no rows is still a success, as the code stays 0.
    return Platform::com_ptr<ResultInfo>::attach(new ResultInfo(std::move(rows)));
}

}  // namespace MorvaneData::Storage::impl
