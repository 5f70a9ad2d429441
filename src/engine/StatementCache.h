// The prepared statements a connection keeps from one operation to the next, so that a save
// runs the statements the previous one compiled instead of compiling them again. A statement is
// found by its text: two classes (or a class made anew at the address of one released) with the
// same text run the same statement, and a different text never meets another's statement. The
// engine compiles a kept statement again by itself when the schema changed (prepare_v2).
// Bounded: beyond kCapacity the statement used least recently is finalized.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Statement.h"

namespace MorvaneData::Storage::impl {

// A statement with the text it was compiled from.
struct KeptStatement {
    std::u16string text;
    Statement statement;
    bool reused = false;  // handed out again by the cache, not prepared for this use
};

class StatementCache {
public:
    static constexpr size_t kCapacity = 32;

    // Takes the statement of text out of the cache; null when none is kept.
    std::unique_ptr<KeptStatement> Take(std::u16string_view text) noexcept;
    // Keeps kept (if any) for a later Take: it is reset, its bindings cleared (they may point
    // into boxes about to go). With no room for it, it is finalized instead.
    void Keep(std::unique_ptr<KeptStatement> kept) noexcept;
    // Finalizes every statement: before the connection closes, since an engine handle with
    // statements left does not close.
    void Clear() noexcept { m_kept.clear(); }

private:
    // Least recently kept first; a short list beats a map. Held by pointer, so that taking one
    // out moves no text.
    std::vector<std::unique_ptr<KeptStatement>> m_kept;
};

}  // namespace MorvaneData::Storage::impl
