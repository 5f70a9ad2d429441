/*
 * Remembers column names per table in memory, behind one lock that lets lookups run together and
 * changes run alone. Answers reflect only what AddColumn recorded and no Forget or Clear has since
 * removed; no database is consulted.
 */
#include "engine/SchemaCache.h"

#include <mutex>

namespace MorvaneData::Storage::impl {

bool SchemaCache::HasTable(std::u16string_view table) const {
    std::shared_lock lock(m_lock);
    return m_tables.find(table) != m_tables.end();
}

// False means either an unknown table or an unknown column; HasTable tells them apart.
bool SchemaCache::HasColumn(std::u16string_view table, std::u16string_view column) const {
    std::shared_lock lock(m_lock);
    auto entry = m_tables.find(table);
    return entry != m_tables.end() && entry->second.find(column) != entry->second.end();
}

void SchemaCache::AddColumn(std::u16string_view table, std::u16string_view column) {
    std::unique_lock lock(m_lock);
    auto entry = m_tables.find(table);
    if (entry == m_tables.end()) entry = m_tables.emplace(std::u16string(table), Columns{}).first;
    // Adding a known column changes nothing.
    entry->second.emplace(column);
}

void SchemaCache::Forget(std::u16string_view table) {
    std::unique_lock lock(m_lock);
    auto entry = m_tables.find(table);
    if (entry != m_tables.end()) m_tables.erase(entry);
}

void SchemaCache::Clear() {
    std::unique_lock lock(m_lock);
    m_tables.clear();
}

}  // namespace MorvaneData::Storage::impl
