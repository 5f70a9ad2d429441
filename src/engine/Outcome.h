// Outcome: how one step of an operation ended. The empty outcome is success and costs nothing
// to make, move or test (a save of a hundred thousand states makes one per state); a failure
// carries the code, source and message that the operation's ResultInfo reports. The named
// constructors are the only places where a failure's three parts are put together, so each
// failure's shape is decided once, and the connection's message is read in one place.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/String.h"
#include "Platform/abi_boxes.h"
#include "Platform/com_ptr.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

class Outcome {
public:
    // Success.
    Outcome() noexcept = default;

    // The engine's code, the step's tag as source, and the connection's current message ("" when
    // no connection is open).
    static Outcome Engine(sqlite3* connection, int code, std::u16string_view tag);
    // The engine refused write-ahead log mode; the file stays in journal mode `mode`.
    static Outcome JournalModeKept(int code, std::u16string_view mode);
    // Another file took path while a connection kept the old one open in write-ahead log mode,
    // and another connection still has the old file open.
    static Outcome FileReplaced(const std::string& path);
    // An update changed no row: the version check failed, or the row is gone.
    static Outcome RowNotFound(sqlite3* connection, const Platform::String& className, const Platform::String& keyText);
    // A delete changed no row.
    static Outcome AlreadyDeleted(sqlite3* connection);
    // A value whose type (typeName, type) cannot be stored.
    static Outcome UnsupportedType(const Platform::String& typeName, Platform::abi::TypeCode type);
    // A state of status `status` whose class lacks `lack`, the member its statement needs.
    static Outcome CannotSave(const Platform::String& className, std::u16string_view status, std::u16string_view lack);

    // A save or read (operation "save" or "read") of a class whose members first and second
    // name one column.
    static Outcome SharedColumn(std::u16string_view operation, const Platform::String& className, std::u16string_view first,
                                std::u16string_view second);

    // The operation stopped on a cancel request; it ends Canceled, so no one reads this.
    static Outcome Canceled();

    bool Failed() const noexcept { return m_failure != nullptr; }
    // The failure's code; 0 for success.
    int32_t Code() const noexcept { return m_failure ? m_failure->code : 0; }

    // The ResultInfo of this outcome: the failure, or (success) the rows of a read when it has
    // any, or else the shared success result.
    Platform::com_ptr<ResultInfo> ToResult(Platform::com_ptr<StateVector> rows = nullptr) const;

private:
    struct State {
        int32_t code;
        Platform::String source;
        Platform::String message;  // empty: absent
    };
    Outcome(int32_t code, Platform::String source, Platform::String message);

    std::unique_ptr<State> m_failure;
};

}  // namespace MorvaneData::Storage::impl
