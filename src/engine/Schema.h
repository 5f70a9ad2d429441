// EnsureTable: makes sure the table of a class exists with a column for every member, reading
// the table's columns from the file at most once per table and Database, and extending the
// schema cache in place after each create or add. With a warm cache it runs no statement.
// Another connection (or process) may create the table or add the column between the read and
// the change; the change then fails ("already exists", "duplicate column name") and the table
// is read again, once, to go on from what the file really has.
//
// SchemaCache: the tables and columns known to exist in one database file, learnt by reading
// a table's columns once or by creating and extending it. Entries grow, and a table's entry goes
// when the file turned out to differ from it (another connection changed the table). Safe for
// concurrent lookup and insertion.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/Connection.h"
#include "engine/Operation.h"
#include "engine/Outcome.h"

namespace MorvaneData::Storage::impl {

class MetadataClass;

class SchemaCache {
public:
    bool HasTable(std::u16string_view table) const;
    bool HasColumn(std::u16string_view table, std::u16string_view column) const;
    // Records column under table, making table's entry when it has none.
    void AddColumn(std::u16string_view table, std::u16string_view column);
    // Removes table's entry: it is read from the file again when next needed.
    void Forget(std::u16string_view table);
    void Clear();

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::u16string_view text) const noexcept { return std::hash<std::u16string_view>{}(text); }
    };
    using Columns = std::unordered_set<std::u16string, Hash, std::equal_to<>>;

    mutable std::shared_mutex m_lock;
    std::unordered_map<std::u16string, Columns, Hash, std::equal_to<>> m_tables;
};

// Makes sure the table of metadataClass exists on the operation's connection with a column for
// every member, whatever the operation's autoUpdateSchema.
Outcome EnsureTable(const Operation& operation, MetadataClass& metadataClass);
// After a statement on the class's table failed as if the table or a column were missing:
// the next EnsureTable reads the table from the file again instead of trusting the cache.
void ForgetTable(SchemaCache& schema, MetadataClass& metadataClass);

}  // namespace MorvaneData::Storage::impl
