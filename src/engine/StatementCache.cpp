#include "engine/StatementCache.h"

#include <cstring>
#include <iterator>
#include <utility>

namespace MorvaneData::Storage::impl {

namespace {

// char_traits<char16_t> compares unit by unit; the bytes compare at once.
bool SameText(const std::u16string& kept, std::u16string_view text) noexcept {
    return kept.size() == text.size() && std::memcmp(kept.data(), text.data(), text.size() * sizeof(char16_t)) == 0;
}

}  // namespace

std::unique_ptr<KeptStatement> StatementCache::Take(std::u16string_view text) noexcept {
    // Searched from the most recent: a save asks first for what the last one used.
    for (auto kept = m_kept.rbegin(); kept != m_kept.rend(); ++kept) {
        if (!SameText((*kept)->text, text)) continue;
        std::unique_ptr<KeptStatement> found = std::move(*kept);
        m_kept.erase(std::next(kept).base());
        return found;
    }
    return nullptr;
}

void StatementCache::Keep(std::unique_ptr<KeptStatement> kept) noexcept {
    sqlite3_stmt* statement = kept ? kept->statement.get() : nullptr;
    if (!statement) return;
    if (m_kept.capacity() < kCapacity) {
        try {
            m_kept.reserve(kCapacity);
        } catch (...) {
            return;  // no room: the statement is finalized as it goes
        }
    }
    if (sqlite3_stmt_busy(statement)) sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (m_kept.size() == kCapacity) m_kept.erase(m_kept.begin());
    m_kept.push_back(std::move(kept));
}

}  // namespace MorvaneData::Storage::impl
