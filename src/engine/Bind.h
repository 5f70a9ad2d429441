// Bind: the one routine that turns a boxed value into a statement parameter, by the value's
// type code. Used by saving and by reading.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "MorvaneData/Storage.abi.h"
#include "Platform/abi.h"
#include "Platform/com_ptr.h"
#include "engine/Connection.h"
#include "engine/Outcome.h"

namespace MorvaneData::Storage::impl {

// Binds value (null: SQL NULL) to parameter index of statement, a statement of connection.
// Returns the failure, if any: the engine's refusal ("PersistentState::Bind", the connection's
// message) or the
// refusal of a value that cannot be stored (code 1, the type's full name and type code: Empty,
// Object, Point, Size, Rect, Custom, Int8, unknown kinds, UInt64 above INT64_MAX). After a
// failure the caller must not use the statement again. The text of a string (or the bytes of a
// byte array) in a platform box is bound without a copy: the caller keeps value alive until the
// statement has run with it and binds that parameter again (or clears the bindings, or
// finalizes) before the next run.
Outcome Bind(const Connection& connection, sqlite3_stmt* statement, int index, Platform::abi::IInspectable* value);

// The engine's code for binding payload (a text or bytes bound without a copy), or a code of
// refusal that BindFailure turns into its outcome.
int BindReadPayload(sqlite3_stmt* statement, int index, const Platform::abi::BoxPayload& payload);
// The outcome of binding value, read as payload, that gave code: success, the refusal of its
// type, or the engine's failure. A payload of the caller's own (value null) is refused in the
// words its box's refusal would have.
Outcome BindFailure(const Connection& connection, int code, Platform::abi::IInspectable* value, const Platform::abi::BoxPayload& payload);

// The engine's code for binding cell (one PayloadOfCell takes) as Bind binds the box a state
// would hold for it, its text or bytes borrowed as BindBorrowedText borrows; or a code of refusal
// (a UInt64 above INT64_MAX), which the caller turns into its outcome by binding it again as a
// payload.
int BindCell(sqlite3_stmt* statement, int index, const abi::StateCell& cell);

// Binds text, characters the caller keeps until the statement has run with them (as Bind asks of
// a box), as Bind binds a string of the same characters.
Outcome BindBorrowedText(const Connection& connection, sqlite3_stmt* statement, int index, std::u16string_view text);

// Binds payload as Bind binds box, the platform box PlatformReadBox read it from (null for a
// payload of the caller's own, bound as its box would be), with the same failures. The caller
// keeps box alive as Bind asks.
inline Outcome Bind(const Connection& connection, sqlite3_stmt* statement, int index, const Platform::abi::BoxPayload& payload,
                    Platform::abi::IInspectable* box) {
    int code = BindReadPayload(statement, index, payload);
    if (code == SQLITE_OK) [[likely]]
        return {};
    return BindFailure(connection, code, box, payload);
}

}  // namespace MorvaneData::Storage::impl
