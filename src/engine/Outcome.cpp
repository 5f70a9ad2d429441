#include "engine/Outcome.h"

#include <string>

#include "Platform/abi_boxes.h"
#include "records/Results.h"

namespace MorvaneData::Storage::impl {

using Platform::String;

// Failed tests the pointer, not the code, so an outcome made here counts as failed even with code
// 0.
Outcome::Outcome(int32_t code, String source, String message)
    : m_failure(std::make_unique<State>(State{code, std::move(source), std::move(message)})) {}

namespace {

// The only reader of the connection's message: "" when no connection is open.
String MessageOf(sqlite3* connection) { return connection ? String(static_cast<const char16_t*>(sqlite3_errmsg16(connection))) : String(); }

}  // namespace

Outcome Outcome::Engine(sqlite3* connection, int code, std::u16string_view tag) {
    return Outcome(code, String(tag), MessageOf(connection));
}

Outcome Outcome::JournalModeKept(int code, std::u16string_view mode) {
    std::u16string message(ResultText::kJournalModeKeptHead);
    message += mode;
    message += ResultText::kJournalModeKeptTail;
    return Outcome(code, String(ResultText::kCreateConnection), String(message));
}

Outcome Outcome::FileReplaced(const std::string& path) {
    std::u16string message(ResultText::kFileReplacedHead);
    message += String::FromUtf8(path).view();
    message += ResultText::kFileReplacedTail;
    return Outcome(ResultCode::kFileReplaced, String(ResultText::kCreateConnection), String(message));
}

// "Row not found error: ... Type 'Person' id value '7'", with the connection's message.
Outcome Outcome::RowNotFound(sqlite3* connection, const String& className, const String& keyText) {
    std::u16string source(ResultText::kRowNotFound);
    source += u" Type '";
    source += className.view();
    source += u"' id value '";
    source += keyText.view();
    source += u"'";
    return Outcome(ResultCode::kRowNotFound, String(source), MessageOf(connection));
}

Outcome Outcome::Canceled() { return Outcome(SQLITE_INTERRUPT, String(u"Database::Cancel"), String(u"The operation was canceled.")); }

// Changing no row is no error to SQLite: the code is the library's own, and the message is
// whatever the connection last reported.
Outcome Outcome::AlreadyDeleted(sqlite3* connection) {
    return Outcome(ResultCode::kAlreadyDeleted, String(ResultText::kAlreadyDeleted), MessageOf(connection));
}

// "Support for type 'Windows.Foundation.Point' is not implemented yet (TypeCode: Point)."
Outcome Outcome::UnsupportedType(const String& typeName, Platform::abi::TypeCode type) {
    std::u16string source(ResultText::kUnsupportedTypeHead);
    source += typeName.view();
    source += ResultText::kUnsupportedTypeMiddle;
    source += Platform::abi::PlatformGetTypeCodeName(type);
    source += ResultText::kUnsupportedTypeTail;
    // No engine call failed, so the message stays empty and source carries the whole explanation.
    return Outcome(ResultCode::kUnsupportedType, String(source), String());
}

// "Cannot save a Modified state of class 'Tag': it has no key member."
Outcome Outcome::CannotSave(const String& className, std::u16string_view status, std::u16string_view lack) {
    std::u16string source(u"Cannot save a ");
    source += status;
    source += u" state of class '";
    source += className.view();
    source += u"': it has no ";
    source += lack;
    source += u".";
    return Outcome(ResultCode::kCannotSave, String(source), String());
}

// "Cannot save class 'Person': its members 'Name' and 'name' name one column (column names
// ignore ASCII case)."; the reason is left out for two members of one name.
Outcome Outcome::SharedColumn(std::u16string_view operation, const String& className, std::u16string_view first,
                              std::u16string_view second) {
    std::u16string source(u"Cannot ");
    source += operation;
    source += u" class '";
    source += className.view();
    source += u"': its members '";
    source += first;
    source += u"' and '";
    source += second;
    source += u"' name one column";
    source += first == second ? u"." : u" (column names ignore ASCII case).";
    return Outcome(ResultCode::kSharedColumn, String(source), String());
}

// A failure wins: rows passed with it are dropped. Null rows mean plain success, as when a query's
// first step is already SQLITE_DONE.
Platform::com_ptr<ResultInfo> Outcome::ToResult(Platform::com_ptr<StateVector> rows) const {
    if (m_failure) return Failure(m_failure->code, m_failure->source.data(), m_failure->message.data());
    if (rows) return Rows(std::move(rows));
    return Success();
}

}  // namespace MorvaneData::Storage::impl
